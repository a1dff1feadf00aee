// The interface's terminal settings: one JSON document per account in
// <account folder>/terminal/config.json, checked only for {"v": 1} and its
// size, replaced whole through a temporary file and a rename.
#pragma once

#include <filesystem>
#include <string>

#include "core/json.h"

namespace zolvet::terminal {

inline constexpr std::size_t kMaxConfigBytes = 262'144;

// The stored document, or null when the file is missing, unreadable, too
// large, not JSON or not {"v": 1, ...}. Never throws.
Json read_terminal_config(const std::filesystem::path& path);

// The pretty text to store; throws Error("config_not_object"),
// "config_bad_version", "config_encode: ..." or "config_too_large".
std::string encode_terminal_config(const Json& config);

// Writes a private temporary beside `path` (".config.json.<pid>.<n>.tmp"),
// then renames it over `path`. Throws Error("config_no_parent"), "config_mkdir: ...",
// "config_write: ..." or "config_rename: ...".
void write_terminal_config(const std::filesystem::path& path, const std::string& text);

}  // namespace zolvet::terminal
