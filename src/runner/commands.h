// Binds the project runner's commands.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::runner {
void register_runner_commands(lib::CommandRegistry& commands);
}
