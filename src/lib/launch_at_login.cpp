/*
 * Reads and switches the program's start at sign-in. The program counts as starting only when the
 * plugin reports its entry enabled and the user's separate on/off choice does not switch it off.
 * Both commands look up the one LaunchAtLogin state that register_shell_plugins puts among the
 * managed states, so that must have run before either is called.
 */
#include "lib/launch_at_login.h"

#include <filesystem>

#include "core/app_identity.h"
#include "lib/app.h"
#include "platform/autostart/autostart.h"

namespace zolvet::lib {
namespace {

using autostart::LaunchAtLogin;

// Whether the user's on/off choice switched the entry off: a value whose
// first byte is odd.
bool switched_off(const std::optional<std::string>& approved) {
    // No value or an empty one counts as not switched off. By its lowest bit, a first byte of 3
    // means off and 2 means on.
    return approved && !approved->empty() && (static_cast<unsigned char>((*approved)[0]) & 1) != 0;
}

bool status_of(const LaunchAtLogin& plugin) {
    std::optional<bool> enabled = plugin.is_enabled();
    if (!enabled.value_or(false)) return false;
    return !switched_off(autostart::read_startup_approved(plugin.entry_path()));
}

Json launch_at_login_status(Invocation& in) {
    auto plugin = in.state<LaunchAtLogin>("app");
    return status_of(*plugin);
}

Json set_launch_at_login(Invocation& in) {
    auto plugin = in.state<LaunchAtLogin>("app");
    bool enabled = in.arg<bool>("enabled");
    // Looks at the entry alone, not at the user's choice: an entry that is present but switched
    // off skips enable() and only has that choice cleared below.
    bool was_enabled = plugin->is_enabled().value_or(false);
    if (!enabled) {
        if (was_enabled) {
            try {
                plugin->disable();
            } catch (const Error&) {
                throw Error("Could not remove Zolvet from the programs that start at sign-in.");
            }
        }
    } else {
        if (!was_enabled) {
            try {
                plugin->enable();
            } catch (const Error&) {
                throw Error("Could not add Zolvet to the programs that start at sign-in.");
            }
        }
        // Without this, an enabled entry would still be reported as off by status_of.
        if (switched_off(autostart::read_startup_approved(plugin->entry_path()))) {
            autostart::clear_startup_approved(plugin->entry_path());
        }
    }
    // Read afresh, so the answer is the state reached, not the one asked for.
    return status_of(*plugin);
}

std::filesystem::path own_executable() {
    // With the error code a failed read does not throw; the bare product name then stands in for
    // the path.
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path(std::string(kProductName)) : exe;
}

}  // namespace

void register_shell_plugins(App& app) {
    app.states().manage(std::make_shared<LaunchAtLogin>(autostart::user_autostart_dir(), std::string(kProductName),
                                                        own_executable(), std::vector<std::string>{"--autostart"}));
}

void register_launch_at_login_commands(CommandRegistry& commands) {
    commands.bind("launch_at_login_status", &launch_at_login_status);
    commands.bind("set_launch_at_login", &set_launch_at_login);
}

}  // namespace zolvet::lib
