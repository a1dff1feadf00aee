// Binds the commands of the path guards' area.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::fs_guard {

void register_fs_guard_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::fs_guard
