/*
 * Answers three commands about the user's own repositories: where a folder's origin points,
 * cloning a URL into a chosen folder, and listing recent commits by branch. Each handler copies
 * its arguments out of the invocation and runs a plain function on the git workers, which opens
 * the repository and builds the JSON reply. The clone first checks URL and destination as text and
 * paths, then takes a lock for the target, and only under it looks at the target and starts. The
 * log gathers branch tips, walks them with the default branch first, and marks the pushed commits
 * in a last pass. Refusals are errors whose text starts with a "code_repo_" code.
 */
#include "git/code_repo/code_repo.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "core/c_text.h"
#include "core/async_lock.h"
#include "core/error.h"
#include "core/utf8.h"
#include "core/utf8_check.h"
#include "core/white_space.h"
#include "fs_guard/fs_guard.h"
#include "fs_guard/path_compare.h"
#include "git/work_tree.h"
#include "git/credentials.h"
#include "git/error_text.h"
#include "git/git_ptr.h"
#include "git/repo_access.h"
#include "git/workers.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "vault/session/vault_state.h"
#include "lib/path_arg.h"

namespace zolvet::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using RevwalkPtr = std::unique_ptr<git_revwalk, GitDeleter<git_revwalk, git_revwalk_free>>;
using CommitPtr = std::unique_ptr<git_commit, GitDeleter<git_commit, git_commit_free>>;
using BranchIterPtr = std::unique_ptr<git_branch_iterator, GitDeleter<git_branch_iterator, git_branch_iterator_free>>;

constexpr std::string_view kBadUrl = "code_repo_bad_url: ";
constexpr std::string_view kChooseFolder = "code_repo_dest_refused: choose a folder on this computer";
constexpr std::string_view kNoParent = "code_repo_dest_refused: the parent folder does not exist on this computer";
constexpr std::string_view kLogRefused = "code_repo_refused: the repository folder must be an absolute path";
constexpr std::string_view kLogMissing = "code_repo_missing: the repository folder was not found on this device";
constexpr std::string_view kLogNotGit = "code_repo_not_git: this folder is not a git repository";
constexpr std::size_t kSummaryChars = 500;
constexpr std::size_t kBodyChars = 4000;
// The log has four bounds besides the caller's limit: 100 commits for each tip that is not the
// default branch, 3000 commits over all tips, 200 tips, and 6000 steps in the walk that finds
// pushed commits. They keep the reply and the time spent finite in a repository with a long
// history or very many branches.
constexpr std::size_t kOtherTipCap = 100;
constexpr std::size_t kTotalCap = 3000;
constexpr std::size_t kMaxTips = 200;
constexpr std::size_t kPushedWalkCap = 6000;

// A text shorter than the prefix is no special case: substr stops at the end of the text, and the
// shorter piece compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Without a slash find gives npos and the whole rest counts as the authority. The result is a view
// that starts where `rest` starts, so an offset found in it is valid in `rest` too; both URL
// strippers rely on that.
std::string_view authority_of(std::string_view rest) { return rest.substr(0, rest.find('/')); }

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

// Git names and URLs may hold arbitrary bytes while the JSON reply needs UTF-8. Null and invalid
// text both come back as none, so callers have one case to handle.
std::optional<std::string> valid_text(const char* text) {
    if (!text || !is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

// Branch short name of HEAD; none when unresolved, detached or not UTF-8.
std::optional<std::string> head_branch(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) < 0) return std::nullopt;
    ReferencePtr head(raw);
    if (!git_reference_is_branch(head.get())) return std::nullopt;
    return valid_text(git_reference_shorthand(head.get()));
}

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool within_own(const fs::path& p, const std::vector<fs::path>& own) {
    return std::any_of(own.begin(), own.end(), [&](const fs::path& root) { return fs_guard::path_is_within(p, root); });
}

Json origin_body(const std::vector<fs::path>& own, const std::string& repo_path) {
    if (!is_absolute_path(repo_path)) throw Error("code_repo_missing");
    std::error_code ec;
    // The path is resolved before it is compared with our own folders, so a link elsewhere that
    // leads into one of them is refused as well.
    fs::path canonical = fs::canonical(fs::path(repo_path), ec);
    if (ec) throw Error("code_repo_missing");
    if (within_own(canonical, own)) throw Error("code_repo_refused");
    git_repository* raw = nullptr;
    // NO_SEARCH keeps libgit2 from climbing to a parent: a plain subfolder of a repository answers
    // "code_repo_not_git" instead of describing the repository around it.
    if (git_repository_open_ext(&raw, git_c_str(canonical.native()), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) {
        throw Error("code_repo_not_git");
    }
    RepoPtr repo(raw);
    if (git_repository_is_bare(repo.get())) throw Error("code_repo_not_git");
    // A missing origin is no error. The URL stays null when there is no such remote, when its text
    // is not UTF-8, or when nothing is left after stripping.
    std::optional<std::string> url;
    git_remote* remote_raw = nullptr;
    if (git_remote_lookup(&remote_raw, repo.get(), "origin") == 0) {
        RemotePtr remote(remote_raw);
        if (auto text = valid_text(git_remote_url(remote.get()))) {
            std::string stripped = strip_url_userinfo(*text);
            if (!stripped.empty()) url = std::move(stripped);
        }
    }
    Json out = Json::object();
    out["root"] = path_text(canonical);
    out["remoteUrl"] = optional_json(url);
    out["headBranch"] = optional_json(head_branch(repo.get()));
    return out;
}

// Clones into one target take turns: without it two calls both pass the
// emptiness check, libgit2 refuses the second, and that one's clean-up
// would delete the first one's repository.
AsyncLock& clone_lock_for(const std::string& target) {
    static std::mutex mu;
    // Entries are not erased, so the reference handed out stays valid after `mu` is released. `mu`
    // guards just the map; the wait for a running clone happens on the AsyncLock itself.
    static std::map<std::string, std::unique_ptr<AsyncLock>> locks;
    std::lock_guard<std::mutex> lock(mu);
    auto& slot = locks[target];
    if (!slot) slot = std::make_unique<AsyncLock>();
    return *slot;
}

// Anything else than a new target or an existing empty folder (not a link).
bool target_existed_empty(const fs::path& target) {
    std::error_code ec;
    // symlink_status looks at the link, not at what it points to, so a link to an empty folder
    // ends in the refusal below. The answer is kept for the clean-up: true means the folder was
    // the user's and has to be put back empty after a failed clone.
    fs::file_status st = fs::symlink_status(target, ec);
    if (ec || st.type() == fs::file_type::not_found) return false;
    if (st.type() == fs::file_type::directory && dir_is_empty(target)) return true;
    throw Error("code_repo_dest_not_empty");
}

// Makes a local branch at the commit of origin's branch, links the two, writes the files and moves
// HEAD. Each failure gives false instead of throwing, which clone_body reports as a missing branch
// while the clone itself still counts as done.
bool checkout_branch(git_repository* repo, const std::string& branch) {
    std::string remote_name = "origin/" + branch;
    std::string ref = "refs/heads/" + branch;
    const char* c_remote = c_text_or_null(remote_name);
    const char* c_branch = c_text_or_null(branch);
    const char* c_ref = c_text_or_null(ref);
    if (!c_remote || !c_branch || !c_ref) return false;
    git_reference* remote_raw = nullptr;
    if (git_branch_lookup(&remote_raw, repo, c_remote, GIT_BRANCH_REMOTE) < 0) return false;
    ReferencePtr remote(remote_raw);
    git_object* peeled = nullptr;
    if (git_reference_peel(&peeled, remote.get(), GIT_OBJECT_COMMIT) < 0) return false;
    ObjectPtr commit(peeled);
    git_reference* local_raw = nullptr;
    // The last argument 0 means no force: a local branch that already has this name makes the call
    // fail instead of being moved.
    if (git_branch_create(&local_raw, repo, c_branch, reinterpret_cast<git_commit*>(commit.get()), 0) < 0) {
        return false;
    }
    ReferencePtr local(local_raw);
    if (git_branch_set_upstream(local.get(), c_remote) < 0) return false;
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    opts.checkout_strategy = GIT_CHECKOUT_SAFE;
    // The files come before HEAD. A safe checkout judges local changes against the commit HEAD
    // names; with HEAD already moved, the old branch's files would look like edits and be left in
    // place. It also means that a failed checkout leaves HEAD on the branch the clone began with.
    if (checkout_commit(repo, reinterpret_cast<const git_commit*>(commit.get()), opts) < 0) return false;
    return git_repository_set_head(repo, c_ref) == 0;
}

// Fetches without writing files, checks out HEAD, then switches to the requested branch if it is
// another one. A failure in the first two steps removes the target again; a requested branch that
// cannot be had does not.
Json clone_body(lib::App& app, const fs::path& target, bool existed_empty, const std::string& url,
                const std::string& raw_url, const std::optional<std::string>& branch, const GitCredentials& creds) {
    RemoteCallbacks callbacks(app, creds, raw_url);
    git_clone_options opts = GIT_CLONE_OPTIONS_INIT;
    callbacks.install(opts.fetch_opts);
    // The checkout follows the clone, so that it can leave out the filters
    // nothing asks for.
    opts.checkout_opts.checkout_strategy = GIT_CHECKOUT_NONE;
    auto fail = [&](RepoPtr repo) {
        // The error text is read first, because libgit2 keeps just the last error and later calls
        // may replace it. The repository is closed before its folder is deleted.
        std::string detail = git_failure_text("clone", git_error_message());
        repo.reset();
        std::error_code ec;
        // remove_all takes a link at the target away without entering it.
        fs::remove_all(target, ec);
        if (existed_empty) fs::create_directory(target, ec);
        throw Error("code_repo_clone_failed: " + detail);
    };
    git_repository* raw = nullptr;
    if (git_clone(&raw, git_c_str(url), git_c_str(target.native()), &opts) < 0) fail(RepoPtr(raw));
    RepoPtr repo(raw);
    // The call gives 1 for a HEAD without a commit, as after cloning an empty remote, and 0 for
    // one that has a commit. Only in the second case is there something to check out.
    if (git_repository_head_unborn(repo.get()) == 0) {
        git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
        checkout.checkout_strategy = GIT_CHECKOUT_SAFE;
        if (checkout_head(repo.get(), checkout) < 0) fail(std::move(repo));
    }
    bool missing = false;
    // A blank branch means the remote's own choice. If HEAD is on "main" and "main" is wanted,
    // nothing more is done; if "dev" is wanted and origin has no such branch, the reply carries
    // branch "main" and branchMissing true.
    std::string wanted = branch ? std::string(trim_white_space(*branch)) : std::string();
    if (!wanted.empty() && wanted != head_short_name(repo.get())) missing = !checkout_branch(repo.get(), wanted);
    Json out = Json::object();
    out["path"] = path_text(target);
    out["branch"] = head_short_name(repo.get());
    out["branchMissing"] = missing;
    return out;
}

asio::awaitable<Json> code_repo_origin(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    // The list of our own folders is gathered here and moved into the body, so the job on the
    // worker has no need of the invocation.
    auto own = fs_guard::own_data_dirs(in.app());
    auto body = [own = std::move(own), repo] { return origin_body(own, repo); };
    co_return co_await on_git_workers("code_repo_origin", std::move(body));
}

asio::awaitable<Json> code_repo_clone(lib::Invocation& in) {
    std::string dest = in.arg<std::string>("dest");
    std::string raw_url = in.arg<std::string>("url");
    auto branch = in.opt<std::string>("branch");
    auto token = in.opt<SecretText>("token");
    auto username = in.opt<std::string>("username");
    auto item = in.opt<std::string>("vaultItemId");
    auto state = in.state<vault::VaultState>("state");
    // The cheap refusals come before the wait: a bad URL or destination fails at once, even while
    // another clone into the same target is running.
    std::string url = check_clone_url(raw_url);
    CloneTarget checked = check_clone_dest(dest, fs_guard::own_data_dirs(in.app()));
    // The guard lives in the coroutine's frame until co_return has its result, so the lock covers
    // the emptiness check, the clone and a failed clone's clean-up. The key is the canonical
    // target, so two spellings of one parent folder share a lock.
    AsyncLock::Guard guard = co_await clone_lock_for(checked.target.native()).lock();
    bool existed_empty = target_existed_empty(checked.target);
    auto creds = std::make_shared<GitCredentials>(git_credentials_from_vault(in.app(), *state, token, username, item));
    lib::App* app = &in.app();
    auto body = [app, target = checked.target, existed_empty, url, raw_url, branch, creds] {
        return clone_body(*app, target, existed_empty, url, raw_url, branch, *creds);
    };
    co_return co_await on_git_workers("code_repo_clone", std::move(body));
}

asio::awaitable<Json> code_repo_commits(lib::Invocation& in) {
    std::string repo_path = in.arg<lib::LocalPath>("repoPath");
    auto limit = in.opt<std::uint64_t>("limit");
    auto body = [repo_path, limit] {
        // The path is checked inside the job, since resolving it touches the disk.
        // git_repository_open does not search parent folders, so the path has to name the
        // repository itself.
        fs::path folder = check_code_repo_path(repo_path);
        git_repository* raw = nullptr;
        if (git_repository_open(&raw, git_c_str(folder.native())) < 0) throw Error(std::string(kLogNotGit));
        RepoPtr repo(raw);
        return read_code_repo_log(repo.get(), limit);
    };
    co_return co_await on_git_workers("code_repo_commits", std::move(body));
}

struct Tip {
    std::string name;
    git_oid id;
    bool on_default;
};

// Takes the first answer of three: the branch origin/HEAD points to, then "main" or "master" if
// one exists, then the branch HEAD is on. None is left for a detached or unresolved HEAD with none
// of these.
std::optional<std::string> default_branch(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, "refs/remotes/origin/HEAD") == 0) {
        ReferencePtr ref(raw);
        // The lookup does not follow the reference, so the target's name can be read:
        // "refs/remotes/origin/dev" gives "dev". A reference that holds a commit id directly has
        // no symbolic target, and the search goes on below.
        const char* target = git_reference_symbolic_target(ref.get());
        constexpr std::string_view prefix = "refs/remotes/origin/";
        if (target && starts_with(target, prefix) && is_valid_utf8(target)) {
            return std::string(std::string_view(target).substr(prefix.size()));
        }
    }
    // "main" is looked for locally and on origin before "master" is tried, so a remote "main" wins
    // over a local "master". The reference is needed only as proof and is freed at once.
    for (const char* name : {"main", "master"}) {
        for (git_branch_t kind : {GIT_BRANCH_LOCAL, GIT_BRANCH_REMOTE}) {
            std::string full = kind == GIT_BRANCH_LOCAL ? std::string(name) : "origin/" + std::string(name);
            git_reference* found = nullptr;
            if (git_branch_lookup(&found, repo, git_c_str(full), kind) == 0) {
                git_reference_free(found);
                return std::string(name);
            }
        }
    }
    return head_branch(repo);
}

}  // namespace

std::string strip_url_userinfo(std::string_view url) {
    for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://")}) {
        if (!starts_with(url, prefix)) continue;
        std::string_view rest = url.substr(prefix.size());
        std::string_view authority = authority_of(rest);
        // The last '@' counts, so one inside a password does not end the user-info too early. In
        // "u:p@h/x" it is at 3 and "h/x" remains. An '@' after the first slash belongs to the path
        // and is not seen here.
        std::size_t at = authority.rfind('@');
        if (at == std::string_view::npos) return std::string(url);
        return std::string(prefix) + std::string(rest.substr(at + 1));
    }
    return std::string(url);
}

std::string log_remote_url(std::string_view url) {
    std::string_view text = trim_white_space(url);
    std::size_t sep = text.find("://");
    // Text without "://", such as the user@host:path form, leaves here unchanged except for the
    // trimming, so its user name stays.
    if (sep == std::string_view::npos) return std::string(text);
    std::string_view scheme = text.substr(0, sep + 3);
    std::string_view rest = text.substr(sep + 3);
    std::string_view authority = authority_of(rest);
    std::size_t at = authority.rfind('@');
    if (!starts_with(scheme, "http") || at == std::string_view::npos) return std::string(text);
    return std::string(scheme) + std::string(rest.substr(at + 1));
}

bool is_absolute_path(const std::string& text) {
    std::string_view t = trim_white_space(text);
    if (t.empty()) return false;
    std::size_t first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos || text[first] != '/') return false;
    // The system calls end a path at its first NUL; without this test the folder checked could be
    // a shorter path than the text says.
    if (holds_nul(text)) return false;
    std::error_code ec;
    return fs::is_directory(fs::path(text), ec);
}

bool dir_is_empty(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;  // an unreadable listing counts as holding something
    return it == fs::directory_iterator();
}

std::string head_short_name(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) < 0) return {};
    ReferencePtr head(raw);
    return valid_text(git_reference_shorthand(head.get())).value_or("");
}

// Accepts four forms: https without a password, http to this computer, ssh, and user@host:path.
// The text returned is trimmed but otherwise as given; the user name in it is kept.
std::string check_clone_url(std::string_view raw) {
    std::string_view url = trim_white_space(raw);
    bool bad = url.empty();
    // One bad character anywhere refuses the whole URL: a control character of either range, or
    // white space between two parts. Blanks at the ends are already gone.
    for_each_code_point(url, [&](char32_t cp, std::string_view) {
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || is_white_space(cp)) bad = true;
    });
    if (bad) throw Error(std::string(kBadUrl) + "empty or contains spaces");
    if (starts_with(url, "https://")) {
        std::string_view authority = authority_of(url.substr(8));
        // A colon alone may be a port and an '@' alone a user name; both pass. The two together
        // are how a name and password are written, and that is refused.
        if (authority.find(':') != std::string_view::npos && authority.find('@') != std::string_view::npos) {
            throw Error(std::string(kBadUrl) + "keep the password out of the URL");
        }
        return std::string(url);
    }
    if (starts_with(url, "http://")) {
        std::string_view authority = authority_of(url.substr(7));
        std::size_t at = authority.rfind('@');
        std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
        // An IPv6 host holds colons of its own, so its port is cut after the bracket: in
        // "[::1]:8080" the bracket closes at 4, a colon follows at 5, and the first five
        // characters stay. Other hosts lose what follows their last colon, "localhost:3000"
        // becoming "localhost".
        if (starts_with(host, "[")) {
            std::size_t close = host.find(']');
            if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') {
                host = host.substr(0, close + 1);
            }
        } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
            host = host.substr(0, colon);
        }
        if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return std::string(url);
        throw Error(std::string(kBadUrl) + "use https://");
    }
    if (starts_with(url, "ssh://")) return std::string(url);
    // What remains may be the short ssh form. In "git@h:x/y" the colon is at 5, "git@h" has an '@'
    // and no slash, and a path follows. A slash before the colon would make it a path, and a
    // scheme such as "file" has no '@' in front of its colon; both are refused.
    std::size_t colon = url.find(':');
    if (colon != std::string_view::npos) {
        std::string_view user_host = url.substr(0, colon);
        if (user_host.find('@') != std::string_view::npos && user_host.find('/') == std::string_view::npos &&
            colon + 1 < url.size()) {
            return std::string(url);
        }
    }
    throw Error(std::string(kBadUrl) + "use an https://, ssh:// or git@host: URL");
}

CloneTarget check_clone_dest(std::string_view dest_raw, const std::vector<fs::path>& own_dirs) {
    std::string dest(trim_white_space(dest_raw));
    if (!starts_with(dest, "/") || fs_guard::has_parent_reference(dest) || holds_nul(dest)) {
        throw Error(std::string(kChooseFolder));
    }
    std::vector<std::string> parts = fs_guard::comparison_components(std::string_view(dest));
    // Part 0 is the root that `parent` already starts with, and the last part is the new folder's
    // name. With four parts the loop joins parts 1 and 2, and part 3 becomes the name.
    if (parts.size() < 2) throw Error(std::string(kChooseFolder));  // "/" alone has no name
    fs::path parent("/");
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) parent /= parts[i];
    const std::string& name = parts.back();
    std::error_code ec;
    if (!is_absolute_path(parent.native())) throw Error(std::string(kNoParent));
    // Only the parent is resolved, because the target usually does not exist yet. The joined path
    // is then compared with our own folders, which catches a parent that is a link into one of
    // them. A link at the target itself is left to target_existed_empty.
    fs::path canonical = fs::canonical(parent, ec);
    if (ec) throw Error(std::string(kNoParent));
    fs::path target = canonical / name;
    if (within_own(target, own_dirs)) throw Error("code_repo_refused");
    return {target};
}

std::pair<std::string, std::string> split_commit_message(std::string_view message) {
    // Invalid bytes are replaced first, so that the cuts below fall between whole code points and
    // the JSON gets valid text. For "a\n\nb" the line feed is at 1: the summary is "a", and the
    // rest, "\nb", is trimmed to "b".
    std::string text = utf8_lossy(message);
    std::string_view view(text);
    std::size_t lf = view.find('\n');
    std::string_view summary = view.substr(0, lf);
    std::string_view body = lf == std::string_view::npos ? std::string_view() : view.substr(lf + 1);
    return {std::string(first_code_points(trim_white_space(summary), kSummaryChars)),
            std::string(first_code_points(trim_white_space(body), kBodyChars))};
}

std::size_t log_limit(std::optional<std::uint64_t> limit) {
    // No limit gives 300, 0 gives 1 and 5000 gives 2000. The clamp works on 64 bits before the
    // cast, so a huge number cannot wrap to a small one.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(limit.value_or(kDefaultLogLimit), 1, kMaxLogLimit));
}

fs::path check_code_repo_path(std::string_view repo_path) {
    std::string path(trim_white_space(repo_path));
    // Text that cannot be a proper absolute path is refused before the disk is touched. A path
    // that is well formed but does not lead to a folder gets the "missing" text further down.
    if (path.empty() || !starts_with(path, "/") || fs_guard::has_parent_reference(path) ||
        holds_nul(path)) {
        throw Error(std::string(kLogRefused));
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec || !fs::is_directory(canonical, ec)) throw Error(std::string(kLogMissing));
    return canonical;
}

// Works in four steps: collect the branch tips, order them, walk each while hiding the ones before
// it, then mark what origin's default branch contains. A commit is listed once, under the first
// tip that reaches it, so the order of the tips decides which branch it is shown with.
Json read_code_repo_log(git_repository* repo, std::optional<std::uint64_t> limit_arg) {
    std::optional<std::string> def = default_branch(repo);
    std::vector<Tip> locals;
    std::vector<Tip> remotes;
    {
        git_branch_iterator* raw = nullptr;
        check_git(git_branch_iterator_new(&raw, repo, GIT_BRANCH_ALL));
        BranchIterPtr it(raw);
        for (;;) {
            git_reference* ref_raw = nullptr;
            git_branch_t kind;
            int rc = git_branch_next(&ref_raw, &kind, it.get());
            if (rc == GIT_ITEROVER) break;
            check_git(rc);
            ReferencePtr ref(ref_raw);
            const char* name = nullptr;
            if (git_branch_name(&name, ref.get()) < 0 || !name || !is_valid_utf8(name)) continue;
            std::string_view n(name);
            // origin/HEAD is an alias of another remote branch; kept, it would be a second tip at
            // the same commit. Other symbolic references have no direct target and are dropped two
            // lines on.
            if (n.size() >= 5 && n.substr(n.size() - 5) == "/HEAD") continue;
            const git_oid* id = git_reference_target(ref.get());
            if (!id) continue;
            (kind == GIT_BRANCH_LOCAL ? locals : remotes).push_back({std::string(n), *id, false});
        }
    }
    // Sorting by name makes the reply independent of the order in which libgit2 lists the
    // branches.
    auto by_name = [](const Tip& a, const Tip& b) { return a.name < b.name; };
    std::stable_sort(locals.begin(), locals.end(), by_name);
    std::stable_sort(remotes.begin(), remotes.end(), by_name);
    std::vector<Tip> tips;
    std::string remote_default = def ? "origin/" + *def : std::string();
    // With "main" as default the order becomes main, origin/main, the other local branches, the
    // other remote ones. Shared history is thus credited to the default branch, and a local branch
    // comes before its remote copy.
    if (def) {
        for (const Tip& t : locals) {
            if (t.name == *def) {
                tips.push_back({t.name, t.id, true});
                break;
            }
        }
        for (const Tip& t : remotes) {
            if (t.name == remote_default) {
                tips.push_back({t.name, t.id, true});
                break;
            }
        }
    }
    for (const Tip& t : locals) {
        if (!def || t.name != *def) tips.push_back(t);
    }
    for (const Tip& t : remotes) {
        if (!def || t.name != remote_default) tips.push_back(t);
    }
    // A repository may have commits and no branch, for instance with a detached HEAD. HEAD then
    // serves as the single tip and gets the default branch's larger cap.
    if (tips.empty()) {
        git_reference* raw = nullptr;
        if (git_repository_head(&raw, repo) == 0) {
            ReferencePtr head(raw);
            if (const git_oid* id = git_reference_target(head.get())) tips.push_back({"HEAD", *id, true});
        }
    }
    // The cut comes after the ordering, so the default branch is not among the tips dropped.
    // Dropping tips here does not set `truncated`, which speaks of commits.
    if (tips.size() > kMaxTips) tips.resize(kMaxTips);
    std::size_t limit = log_limit(limit_arg);

    std::vector<git_oid> hidden;
    std::unordered_set<std::string> seen;
    Json commits = Json::array();
    std::vector<std::pair<std::string, bool>> listed;  // oid text, onDefault
    bool truncated = false;
    for (std::size_t ti = 0; ti < tips.size(); ++ti) {
        if (commits.size() >= kTotalCap) {
            truncated = true;
            break;
        }
        const Tip& tip = tips[ti];
        // A tip at a commit an earlier tip already showed is hidden by it
        // and gives nothing; its walk would still sort the whole history.
        if (std::any_of(hidden.begin(), hidden.end(), [&](const git_oid& h) { return git_oid_equal(&h, &tip.id); })) {
            continue;
        }
        git_revwalk* walk_raw = nullptr;
        check_git(git_revwalk_new(&walk_raw, repo));
        RevwalkPtr walk(walk_raw);
        check_git(git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME));
        check_git(git_revwalk_push(walk.get(), &tip.id));
        // Hiding a tip leaves out all its ancestors, so this walk gives just what the earlier tips
        // do not contain.
        for (const git_oid& h : hidden) (void)git_revwalk_hide(walk.get(), &h);
        // The tip is hidden from later walks even if its own stops at the cap. With 400 commits on
        // the default branch and a limit of 300, the oldest 100 do not turn up again under a
        // feature branch.
        hidden.push_back(tip.id);
        std::size_t cap = tip.on_default ? limit : kOtherTipCap;
        std::size_t given = 0;
        // The 7 characters of "origin/" are dropped for the default branch alone, so main and
        // origin/main both show as "main". Another remote branch keeps its prefix, as in
        // "origin/dev".
        std::string branch = tip.on_default && starts_with(tip.name, "origin/") ? tip.name.substr(7) : tip.name;
        git_oid id;
        for (;;) {
            int rc = git_revwalk_next(&id, walk.get());
            if (rc == GIT_ITEROVER) break;
            check_git(rc);
            std::string oid = oid_text(id);
            if (!seen.insert(oid).second) continue;
            // Tested only once a further commit has been found: a branch with exactly 100 commits
            // of its own is complete, and the 101st is what sets `truncated`.
            if (given >= cap || commits.size() >= kTotalCap) {
                truncated = true;
                break;
            }
            git_commit* commit_raw = nullptr;
            check_git(git_commit_lookup(&commit_raw, repo, &id));
            CommitPtr commit(commit_raw);
            const git_signature* author = git_commit_author(commit.get());
            const char* message = git_commit_message(commit.get());
            auto [summary, body] = split_commit_message(message ? message : "");
            Json c = Json::object();
            c["oid"] = oid;
            c["time"] = static_cast<std::int64_t>(author ? author->when.time : 0);
            c["summary"] = summary;
            c["body"] = body;
            c["author"] = valid_text(author ? author->name : nullptr).value_or("");
            c["branch"] = branch;
            c["onDefault"] = tip.on_default;
            c["pushed"] = false;
            commits.push_back(std::move(c));
            // Grows in step with `commits`, so an index means the same commit in both; the last
            // pass relies on it.
            listed.emplace_back(oid, tip.on_default);
            ++given;
        }
    }
    // Pushed means reachable from origin's copy of the default branch; being on some other remote
    // branch does not count. The optional stays empty when there is no such copy, and the final
    // loop then uses onDefault as the answer.
    std::optional<std::unordered_set<std::string>> pushed;
    if (def) {
        git_reference* raw = nullptr;
        if (git_branch_lookup(&raw, repo, git_c_str(remote_default), GIT_BRANCH_REMOTE) == 0) {
            ReferencePtr ref(raw);
            if (const git_oid* tip = git_reference_target(ref.get())) {
                // Set before the walk starts: if the walk cannot be made, the set is empty and the
                // commits count as not pushed, which differs from having no remote branch to ask.
                pushed.emplace();
                git_revwalk* walk_raw = nullptr;
                if (git_revwalk_new(&walk_raw, repo) == 0) {
                    RevwalkPtr walk(walk_raw);
                    if (git_revwalk_push(walk.get(), tip) == 0) {
                        git_oid id;
                        // The bound is on steps. A commit that 6000 steps do not reach is shown as
                        // not pushed.
                        for (std::size_t n = 0; n < kPushedWalkCap; ++n) {
                            int rc = git_revwalk_next(&id, walk.get());
                            if (rc == GIT_ITEROVER) break;
                            if (rc == 0) pushed->insert(oid_text(id));
                        }
                    }
                }
            }
        }
    }
    for (std::size_t i = 0; i < listed.size(); ++i) {
        commits[i]["pushed"] = pushed ? pushed->count(listed[i].first) > 0 : listed[i].second;
    }
    std::optional<std::string> url;
    git_remote* remote_raw = nullptr;
    if (git_remote_lookup(&remote_raw, repo, "origin") == 0) {
        RemotePtr remote(remote_raw);
        if (auto text = valid_text(git_remote_url(remote.get()))) url = log_remote_url(*text);
    }
    Json out = Json::object();
    out["defaultBranch"] = optional_json(def);
    out["headBranch"] = optional_json(head_branch(repo));
    out["remoteUrl"] = optional_json(url);
    out["commits"] = std::move(commits);
    out["truncated"] = truncated;
    return out;
}

void register_code_repo_commands(lib::CommandRegistry& commands) {
    commands.bind("code_repo_origin", &code_repo_origin);
    commands.bind("code_repo_clone", &code_repo_clone);
    commands.bind("code_repo_commits", &code_repo_commits);
}

}  // namespace zolvet::git
