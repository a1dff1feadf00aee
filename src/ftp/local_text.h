// The local pane's text editor: reading a small local text file and saving
// it back whole, with the same change check as remote files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::ftp {

Json local_read_text(const std::string& path, const std::vector<std::filesystem::path>& own_dirs);
Json local_write_text(const std::string& path, const std::string& content, std::optional<std::int64_t> expected_mtime,
                      const std::vector<std::filesystem::path>& own_dirs);

// Replaces `target` (an existing regular file) with `bytes`: a new sibling
// written, flushed and renamed over it, so a failure never leaves the file
// cut short. A file with a second hard link or another owner, or one whose
// folder takes no new file, is written in place instead. The failure's text
// from the system, or nothing.
std::optional<std::string> replace_local_file(const std::filesystem::path& target, std::string_view bytes);

void register_local_text_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::ftp
