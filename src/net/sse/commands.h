// Binds the AI stream commands (ai_stream_start, ai_stream_cancel) and stops
// every stream at exit.
#pragma once

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::sse_stream {

void register_ai_stream_commands(lib::CommandRegistry& commands);

// Exit: stops every AI stream.
void on_ai_stream_exit(lib::App& app);

}  // namespace zolvet::sse_stream
