// Binds the MCP commands of the command surface.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::mcp {

void register_mcp_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::mcp
