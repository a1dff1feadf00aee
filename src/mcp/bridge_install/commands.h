// Binds mcp_bridge_status and mcp_bridge_install.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::mcp {

void register_bridge_install_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::mcp
