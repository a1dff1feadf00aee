// The entry of every folder listing of the file manager, its order, the
// name check every listed name passes, and the remote path join.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zolvet::ftp {

struct FtpEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime;  // whole seconds since the epoch
    std::optional<std::string> permissions;
    bool is_symlink = false;
};

Json entry_json(const FtpEntry& entry);
// The JSON array of a listing, written straight to text (the same keys,
// order and nulls as entry_json); names and paths must be valid UTF-8.
std::string entries_json_text(const std::vector<FtpEntry>& entries);

// Folders first, then by the names' full Unicode lower case (final sigma
// included) compared as UTF-8 bytes; stable.
void sort_entries(std::vector<FtpEntry>& entries);

// False for "", ".", "..", names holding "/", "\" or NUL, and drive prefixes
// such as "C:".
bool is_safe_entry_name(std::string_view name);

// folder + "/" + name, with the folder's trailing "/" removed.
std::string join_remote_path(std::string_view folder, std::string_view name);

// The full lower-case mapping of UTF-8 text (invalid bytes become U+FFFD).
std::string lower_case_full(std::string_view text);

}  // namespace zolvet::ftp
