// Starting the program when the user signs in, on an XDG desktop: a desktop
// entry in the user's autostart folder plays the part of the Run entry, and
// the entry's own on/off keys (`Hidden`, `X-GNOME-Autostart-enabled`), which
// desktop settings tools write when the user switches a start-up program off,
// play the part of the start-up approval value. Called on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zolvet::autostart {

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
std::filesystem::path user_autostart_dir();

// The sign-in entry "<dir>/<app_name>.desktop" that starts `executable`
// with `args`.
class LaunchAtLogin {
public:
    LaunchAtLogin(std::filesystem::path dir, std::string app_name, std::filesystem::path executable,
                  std::vector<std::string> args);

    // Whether the entry exists; nullopt when that cannot be told.
    std::optional<bool> is_enabled() const;
    // Writes the entry (creating the folder). Throws zolvet::Error.
    void enable() const;
    // Removes the entry; a missing entry is no failure. Throws zolvet::Error.
    void disable() const;

    const std::filesystem::path& entry_path() const { return entry_; }
    // The entry's Exec value: the program and its arguments, quoted as the
    // desktop entry format requires.
    std::string exec_line() const;

private:
    std::string app_name_;
    std::filesystem::path executable_;
    std::vector<std::string> args_;
    std::filesystem::path entry_;
};

// The user's on/off choice held in the entry, in the form of the start-up
// approval value: none when the entry holds no such key or cannot be read;
// otherwise one byte, odd when switched off ("\x03") and even when switched
// on ("\x02").
std::optional<std::string> read_startup_approved(const std::filesystem::path& entry);

// Removes the on/off keys from the entry; answers whether the entry was
// rewritten (callers may ignore it).
bool clear_startup_approved(const std::filesystem::path& entry);

}  // namespace zolvet::autostart
