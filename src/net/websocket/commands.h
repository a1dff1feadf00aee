// Binds the WebSocket commands (ws_connect, ws_send, ws_close) and ends
// every connection at exit.
#pragma once

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::ws_client {

void register_ws_commands(lib::CommandRegistry& commands);

// Exit: ends every connection and waits for its coroutine.
void on_ws_exit(lib::App& app);

}  // namespace zolvet::ws_client
