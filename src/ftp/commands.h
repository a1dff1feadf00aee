// Binds the remote file commands of the file manager.
#pragma once

namespace zolvet::lib {
class CommandRegistry;
class App;
}  // namespace zolvet::lib

namespace zolvet::ftp {
void register_ftp_commands(lib::CommandRegistry& commands);
// The start-up step: deletes the staging files of chunked uploads that a
// killed run left in the temporary folder (those of another running
// instance's uploads stay).
void on_ftp_setup(lib::App& app);
// The exit step: stops the health loop.
void on_ftp_exit(lib::App& app);
}  // namespace zolvet::ftp
