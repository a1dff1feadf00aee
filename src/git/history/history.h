// Read-only looks into one of our mirror folders: the history reachable from
// HEAD with the files each commit changed, a file's text at HEAD or at a
// commit, and the uncommitted changes of the folder.
#pragma once

#include <git2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::git {

struct FileChange {
    std::string path;
    std::string kind;  // "added", "deleted" or "modified"
};

struct HistoryEntry {
    std::string oid;
    std::optional<std::string> parent;
    std::int64_t time = 0;  // committer time, seconds
    std::string message;
    std::string author;
    std::vector<FileChange> files;
};

inline constexpr std::uint64_t kDefaultHistoryLimit = 100;
inline constexpr std::uint64_t kMaxHistoryLimit = 500;

// 0 is raised to 1, anything above the cap lowered to it; absent means 100.
std::size_t history_limit(std::optional<std::uint64_t> limit);
// Copies count as new files and renames as changes: no detection runs, so
// both only appear when asked for, and then the caller sees the new path.
const char* delta_kind(git_delta_t status);
// The added test comes first: a file dropped from the index but still in
// the folder reads as added.
const char* status_kind(unsigned flags);
// Byte order, stable; a path that is a prefix of another comes first.
void sort_by_path(std::vector<FileChange>& files);

// The JSON string of the bytes read as UTF-8 with every maximal invalid
// subsequence replaced by U+FFFD: the text to_compact writes for
// utf8_lossy's answer, made in one buffer of exactly its size.
std::string json_string_text_lossy(std::string_view bytes);

Json file_change_json(const FileChange& change);
Json history_entry_json(const HistoryEntry& entry);

// Bodies of the commands; the caller has checked the folder and holds its lock.
Json history_body(const std::string& repo_path, const std::optional<std::string>& path,
                  std::optional<std::uint64_t> limit);
// The file's text as JSON text (a string, or null without such a file).
std::string file_at_head_body(const std::string& repo_path, const std::string& path);
std::string file_at_body(const std::string& repo_path, const std::string& oid, const std::string& path);
Json changes_body(const std::string& repo_path);

void register_git_history_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::git
