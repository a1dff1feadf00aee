// What every git command on one of our mirror folders shares: the folder
// guard, one lock per folder, opening with our settings, name defaults, the
// commit identity and the conflicted paths of an index.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_lock.h"
#include "git/git_ptr.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::git {

// A no-reply address under a top-level name that never resolves, so a
// commit made without an e-mail points at nobody.
inline constexpr std::string_view kDefaultCommitEmail = "no-reply@zolvet.invalid";
inline constexpr std::string_view kDefaultCommitName = "Zolvet";

// Throws the guard's refusal unless the folder is one of our mirrors.
void resolve_repo_path(lib::App& app, std::string_view repo_path);

// "\" becomes "/", trailing "/" go, then full Unicode lower-casing: every
// spelling of one folder shares one key.
std::string repo_lock_key(std::string_view repo_path);
// The folder's lock; entries live until the program ends.
AsyncLock& repo_lock_for_path(std::string_view repo_path);

void set_core_symlinks(git_repository* repo);
// Opens exactly that folder (no search upwards) and turns links off.
RepoPtr open_repository(const std::string& repo_path);

std::string non_blank_or(const std::optional<std::string>& text, std::string_view fallback);

std::string remote_url_or_empty(git_repository* repo, const std::string& name);

SignaturePtr default_commit_signature(const std::optional<std::string>& name, const std::optional<std::string>& email);

std::vector<std::string> conflict_paths(git_index* index);

// 40 lower-case hex digits.
std::string oid_text(const git_oid& oid);

}  // namespace zolvet::git
