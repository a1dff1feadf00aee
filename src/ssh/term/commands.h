// Binds the SSH terminal commands and forgetting a saved host key (which
// closes the connections that relied on it).
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::ssh {
void register_ssh_commands(lib::CommandRegistry& commands);
}
