// The file manager's local pane: listing a local folder, creating folders
// inside a chosen one, opening a file with the desktop's default program
// and showing a file in the file manager.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ftp/entry.h"

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::ftp {

// Whole seconds since 1970 of the last write (links followed); none when
// unreadable or earlier than 1970.
std::optional<std::int64_t> local_mtime_secs(const std::filesystem::path& path);

// The listing of `folder` (canonical when it can be): {"path", "entries"}.
Json local_listing(const std::string& folder);

// Creates `path` and its missing parents inside `root`; the refusal text,
// or nothing when done.
std::optional<std::string> make_local_folder(std::string_view path, std::string_view root);

// Linux runs a file with an execute bit, a "#!" line or the ELF magic
// whatever its name, so such files are shown instead of opened.
bool looks_runnable(const std::filesystem::path& file);

// The file selected in the desktop's file manager (over the session bus,
// waited for at most a few seconds without holding a thread), else its
// folder opened; the failure text or nothing.
boost::asio::awaitable<std::optional<std::string>> show_in_explorer(const std::filesystem::path& path);

void register_local_pane_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::ftp
