// The interface's switch for starting the program at sign-in. The
// launch-at-sign-in plugin is the managed `autostart::LaunchAtLogin`
// registered at start-up with the launch argument "--autostart".
#pragma once

namespace zolvet::lib {

class App;
class CommandRegistry;

// Registers the shell's plugins that live among the managed states (the
// launch-at-sign-in entry). Called once at start-up, after the managed states.
void register_shell_plugins(App& app);

void register_launch_at_login_commands(CommandRegistry& commands);

}  // namespace zolvet::lib
