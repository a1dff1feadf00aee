// The sync engine's commands that only read the account database.
#pragma once

#include <string_view>

#include "core/json.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::sync {

class Connection;

// {"pending", "pullCursor", "parked", "lastPullAt"} of one scope, in this
// order, read on `conn`; registered or not, the engine is not consulted.
Json scope_sync_summary(Connection& conn, std::string_view scope);

void register_sync_engine_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::sync
