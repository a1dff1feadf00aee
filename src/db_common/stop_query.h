// The db_stop_query command, shared by every engine.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::db_common {

void register_stop_query_command(lib::CommandRegistry& commands);

}  // namespace zolvet::db_common
