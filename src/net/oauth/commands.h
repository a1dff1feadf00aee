// Binds the sign-in commands: the redirect listener (oauth_bind_callback,
// oauth_await_callback, oauth_cancel_callback) and the token requests.
#pragma once

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::oauth {

void register_oauth_commands(lib::CommandRegistry& commands);

// At exit: closes a bound listener and ends the waits still running.
void on_oauth_exit(lib::App& app);

}  // namespace zolvet::oauth
