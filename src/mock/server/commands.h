// Binds the four mock_* commands (synchronous, on the main thread).
#pragma once

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::mock_server {

void register_mock_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::mock_server
