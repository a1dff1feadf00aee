/*
 * Gathers the steps that git commands share on a mirror folder: checking it, handing out its lock,
 * opening it and reading small facts from it. These are separate calls: opening neither checks the
 * path nor takes the lock, so a caller that needs them must do both first. Opening throws when
 * libgit2 fails, while the remote URL lookup answers with an empty string. The table of locks is
 * the one state kept between calls.
 */
#include "git/repo_access.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/c_text.h"
#include "core/error.h"
#include "core/utf8.h"
#include "fs_guard/fs_guard.h"
#include "git/error_text.h"
#include "lib/app.h"

namespace zolvet::git {

namespace {

// Empty text counts as blank too, since the search then finds nothing.
bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

void resolve_repo_path(lib::App& app, std::string_view repo_path) {
    (void)fs_guard::check_git_repo_path(repo_path, app.paths().data_dir);
}

std::string repo_lock_key(std::string_view repo_path) {
    std::string key(repo_path);
    for (char& c : key) {
        if (c == '\\') c = '/';
    }
    while (!key.empty() && key.back() == '/') key.pop_back();
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
    // The root locale keeps keys the same on every system; Turkish rules, for one, would lower "I"
    // differently. "C:\Mirrors\Repo\" ends as "c:/mirrors/repo".
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

AsyncLock& repo_lock_for_path(std::string_view repo_path) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<AsyncLock>, std::less<>> locks;
    std::string key = repo_lock_key(repo_path);
    // The mutex covers the table, not the folder's lock. The returned reference stays valid
    // because each lock sits in its own heap block and no entry is erased.
    std::lock_guard<std::mutex> guard(mu);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<AsyncLock>();
    return *slot;
}

// Writes to the repository's own configuration, so the setting outlasts this handle.
void set_core_symlinks(git_repository* repo) {
    git_config* raw = nullptr;
    check_git(git_repository_config(&raw, repo));
    ConfigPtr config(raw);
    check_git(git_config_set_bool(config.get(), "core.symlinks", 0));
}

RepoPtr open_repository(const std::string& repo_path) {
    git_repository* raw = nullptr;
    if (int rc = git_repository_open(&raw, git_c_str(repo_path)); rc < 0) {
        throw Error("Failed to open git repo: " + git_error_text(rc));
    }
    // Owned before the next call, so a throw there still closes the repository.
    RepoPtr repo(raw);
    set_core_symlinks(repo.get());
    return repo;
}

std::string non_blank_or(const std::optional<std::string>& text, std::string_view fallback) {
    if (text && !is_blank(*text)) return *text;
    return std::string(fallback);
}

std::string remote_url_or_empty(git_repository* repo, const std::string& name) {
    const char* c_name = c_text_or_null(name);
    if (!c_name) return {};
    git_remote* raw = nullptr;
    if (git_remote_lookup(&raw, repo, c_name) < 0) return {};
    RemotePtr remote(raw);
    const char* url = git_remote_url(remote.get());
    if (!url) return {};
    std::string text(url);
    // A URL that is not valid UTF-8 would change in conversion and name another place, so it
    // counts as absent.
    if (utf8_lossy(text) != text) return {};
    return text;
}

SignaturePtr default_commit_signature(const std::optional<std::string>& name, const std::optional<std::string>& email) {
    std::string who = name && !is_blank(*name) ? *name : std::string(kDefaultCommitName);
    std::string mail = email && !is_blank(*email) ? *email : std::string(kDefaultCommitEmail);
    git_signature* raw = nullptr;
    check_git(git_signature_now(&raw, git_c_str(who), git_c_str(mail)));
    return SignaturePtr(raw);
}

std::vector<std::string> conflict_paths(git_index* index) {
    git_index_conflict_iterator* raw = nullptr;
    check_git(git_index_conflict_iterator_new(&raw, index));
    ConflictIterPtr iter(raw);
    std::vector<std::string> out;
    while (true) {
        const git_index_entry* ancestor = nullptr;
        const git_index_entry* ours = nullptr;
        const git_index_entry* theirs = nullptr;
        int rc = git_index_conflict_next(&ancestor, &ours, &theirs, iter.get());
        if (rc == GIT_ITEROVER) break;
        check_git(rc);
        // A side that deleted the file has no entry, so the path comes from whichever side
        // remains, ours first.
        const git_index_entry* entry = ours ? ours : theirs ? theirs : ancestor;
        if (!entry || !entry->path) continue;
        std::string path = utf8_lossy(entry->path);
        for (char& c : path) {
            if (c == '\\') c = '/';
        }
        out.push_back(std::move(path));
    }
    return out;
}

std::string oid_text(const git_oid& oid) {
    char buf[GIT_OID_SHA1_HEXSIZE + 1] = {};
    git_oid_tostr(buf, sizeof buf, &oid);
    return buf;
}

}  // namespace zolvet::git
