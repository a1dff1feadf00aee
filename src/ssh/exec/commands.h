// Binds the SSH commands that reach past one module: forgetting a saved host
// key (which closes the connections that relied on it).
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::ssh {
void register_ssh_exec_commands(lib::CommandRegistry& commands);
}
