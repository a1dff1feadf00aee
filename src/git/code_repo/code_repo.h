// The user's own code repositories anywhere on the computer (never our data
// folders): what a folder's origin and branch are, cloning one, and the
// recent commits by branch with what the remote already has.
#pragma once

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::git {

// An http(s) URL without the user name and password in its authority;
// every other form unchanged (ssh and user@host:path keep their user).
std::string strip_url_userinfo(std::string_view url);
// The log's form: trimmed, and user-info dropped for any scheme beginning
// with "http".
std::string log_remote_url(std::string_view url);

// Not blank, starting with "/" once leading blanks are skipped, and the text
// exactly as given names an existing folder (links followed).
bool is_absolute_path(const std::string& text);
bool dir_is_empty(const std::filesystem::path& folder);
// HEAD's short name ("HEAD" when detached); "" when unresolved or not UTF-8.
std::string head_short_name(git_repository* repo);

// The trimmed URL, or throws "code_repo_bad_url: <reason>".
std::string check_clone_url(std::string_view url);

struct CloneTarget {
    std::filesystem::path target;  // canonical parent joined with the name
};
// Destination rules before the look at the target itself; throws the
// "code_repo_dest_refused: ..." or "code_repo_refused" texts.
CloneTarget check_clone_dest(std::string_view dest, const std::vector<std::filesystem::path>& own_dirs);

// Split once at the first line feed, both parts trimmed and cut to 500 and
// 4000 scalar values.
std::pair<std::string, std::string> split_commit_message(std::string_view message);

inline constexpr std::uint64_t kDefaultLogLimit = 300;
inline constexpr std::uint64_t kMaxLogLimit = 2000;
std::size_t log_limit(std::optional<std::uint64_t> limit);

// The canonical folder, or throws the "code_repo_refused"/"code_repo_missing" texts.
std::filesystem::path check_code_repo_path(std::string_view repo_path);
Json read_code_repo_log(git_repository* repo, std::optional<std::uint64_t> limit);

void register_code_repo_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::git
