// The db_stop_query command, shared by every engine.
#pragma once

#include <functional>
#include <string_view>

#include "db_common/query_registry.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::db_common {

// Cancels a recorded query on its server (blocking); true when the cancel
// statement ran without error, false when it could not (no pool, failure).
using ServerCancelStep = std::function<bool(std::string_view extension_id, const RunningQuery& running)>;

// The engines' cancel steps, tried in this order: Postgres, then MySQL.
void set_postgres_cancel_step(ServerCancelStep step);
void set_mysql_cancel_step(ServerCancelStep step);

void register_stop_query_command(lib::CommandRegistry& commands);

}  // namespace zolvet::db_common
