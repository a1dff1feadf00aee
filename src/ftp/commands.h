// Binds the remote file commands of the file manager.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
class App;
}  // namespace zolvet::lib

namespace zolvet::ftp {
void register_ftp_commands(lib::CommandRegistry& commands);
// The exit step: stops the health loop.
void on_ftp_exit(lib::App& app);
}  // namespace zolvet::ftp
