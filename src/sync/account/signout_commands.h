// Binds the sign-out summary command.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::sync {

void register_signout_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::sync
