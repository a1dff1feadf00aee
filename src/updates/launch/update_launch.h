// Starting a verified update and quitting for it. On Linux the update is a
// Debian package, handed to the desktop's package installer, where the user
// confirms the installation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zolvet::lib {
class App;
}

namespace zolvet::updates {

// Checks that `path` is a file inside the updates folder whose embedded
// version still passes, then starts it. Throws Error with the refusal.
void open_update_installer(lib::App& app, std::string_view path, std::optional<std::string> expected_version);

// Starts the installer for a checked file, detached: its own session,
// standard streams on /dev/null, never waited for and never left a zombie.
void launch_installer(const std::filesystem::path& canonical);

// Clears the close-to-tray flag and exits the application 700 ms later.
void quit_for_update(lib::App& app);

}  // namespace zolvet::updates
