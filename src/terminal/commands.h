// Binds the terminal commands and the terminal parts of start-up, page load
// and exit.
#pragma once

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::terminal {

void register_terminal_state(lib::App& app);
void register_terminal_commands(lib::CommandRegistry& commands);
// Page load of the main window: stops the tracked process trees on a thread
// of their own, without waiting.
void on_terminal_page_load(lib::App& app);
// Exit: every terminal's process tree ends and every terminal thread is joined.
void on_terminal_exit(lib::App& app);

}  // namespace zolvet::terminal
