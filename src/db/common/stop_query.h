// The db_stop_query command, shared by every engine.
#pragma once

#include <functional>
#include <string_view>

#include "db/common/query_registry.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::db_common {

// Cancels a recorded query on its server (blocking); true when the cancel
// statement ran without error, false when it could not (no pool, failure).
// The step calls `still_current` once it holds the connection it cancels
// from, right before the cancel statement: waiting for that connection may
// outlast the query, and its server session may by then run another one,
// which must not be cancelled (the step then answers false).
using ServerCancelStep = std::function<bool(std::string_view extension_id, const RunningQuery& running,
                                            const std::function<bool()>& still_current)>;

// The engines' cancel steps, tried in this order: Postgres, then MySQL.
void set_postgres_cancel_step(ServerCancelStep step);
void set_mysql_cancel_step(ServerCancelStep step);

void register_stop_query_command(lib::CommandRegistry& commands);

}  // namespace zolvet::db_common
