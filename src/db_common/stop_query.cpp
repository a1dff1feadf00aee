#include "db_common/stop_query.h"

#include "db_common/query_registry.h"
#include "lib/dispatcher.h"

namespace zolvet::db_common {
namespace {

// Asks a running query to stop. The server-side cancel of MySQL and Postgres
// queries comes before the last step once those clients exist; a SQLite
// query (and any query whose server cancel is not possible) is stopped by
// firing its stop signal, which ends the waiting command at once.
Json db_stop_query(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto query_id = in.arg<std::string>("queryId");
    return stop_waiting_query(extension_id, query_id);
}

}  // namespace

void register_stop_query_command(lib::CommandRegistry& commands) { commands.bind("db_stop_query", &db_stop_query); }

}  // namespace zolvet::db_common
