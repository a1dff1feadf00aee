// The terminal tools as the native tool handler reaches them: every native
// tool whose name does not begin with "media_". Defined by the terminal
// guard; until it exists, terminal_tools_unfilled.cpp answers every call as
// not ready.
#pragma once

#include <memory>

#include "mcp/dispatch/native_tool_seam.h"

namespace zolvet::mcp {

std::shared_ptr<NativeToolHandler> make_terminal_tool_handler(const NativeToolHost& host);

}  // namespace zolvet::mcp
