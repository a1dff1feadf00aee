/*
 * Runs the git commands for a repository folder: create or open, clone, status, commit, fetch,
 * push, and setting or removing a remote. Each handler copies its arguments into a body and gives
 * it to run_locked_on_repo, which checks the folder, waits for its lock and runs the body as one
 * job on the git workers, so two commands on one folder do not overlap. The bodies open the
 * repository anew each time and keep no state between calls. The setup function at the end must
 * have run before a body calls libgit2, because it starts the library and registers the
 * transports.
 */
#include "git/commands.h"

#include <git2.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/async_lock.h"
#include "core/c_text.h"
#include "core/error.h"
#include "core/utf8.h"
#include "core/utf8_check.h"
#include "git/work_tree.h"
#include "git/command_support.h"
#include "git/credentials.h"
#include "git/error_text.h"
#include "git/merge.h"
#include "git/git_ptr.h"
#include "git/repo_access.h"
#include "git/origin_stream.h"
#include "git/ssh_transport.h"
#include "git/advertisement_limit.h"
#include "git/workers.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "sync/db/private_files.h"
#include "vault/session/vault_state.h"
#include "lib/path_arg.h"

namespace zolvet::git {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

Json null_json() { return Json(nullptr); }

RemotePtr lookup_remote(git_repository* repo, const std::string& name) {
    git_remote* raw = nullptr;
    check_git(git_remote_lookup(&raw, repo, git_c_str(name)));
    return RemotePtr(raw);
}

// None means a HEAD without a commit yet or one that cannot be resolved. A detached HEAD still
// gives its commit, so a status is possible without a branch.
std::optional<git_oid> head_id(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) < 0) return std::nullopt;
    ReferencePtr head(raw);
    const git_oid* target = git_reference_target(head.get());
    if (!target) return std::nullopt;
    return *target;
}

Json init_or_open_body(const std::string& repo_path, const std::optional<std::string>& branch) {
    std::string name = non_blank_or(branch, "main");
    std::error_code ec;
    // The folder is made here, ahead of libgit2, so that it starts out private to the user; the
    // MKDIR and MKPATH flags below then find it in place.
    if (!fs::exists(fs::path(repo_path), ec)) {
        sync::create_private_dirs(fs::path(repo_path), ec);
        if (ec) throw Error(ec.message());
    }
    git_repository* raw = nullptr;
    const char* path = git_c_str(repo_path);
    // Opening is tried first and creating only when that fails, so calling the command again on an
    // existing repository keeps its contents and history.
    if (git_repository_open(&raw, path) < 0) {
        git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
        opts.flags = GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
        if (int rc = git_repository_init_ext(&raw, path, &opts); rc < 0) {
            throw Error("git init failed: " + git_error_text(rc));
        }
    }
    RepoPtr repo(raw);
    set_core_symlinks(repo.get());
    git_reference* head = nullptr;
    // A HEAD that resolves has commits behind it and is left alone, whatever branch was asked for.
    // Otherwise HEAD is pointed at the wanted branch, which need not exist: the first commit
    // creates it. A name that git refuses is ignored, and HEAD stays as it was.
    if (git_repository_head(&head, repo.get()) == 0) {
        git_reference_free(head);
    } else {
        std::string ref = "refs/heads/" + name;
        if (const char* c_ref = c_text_or_null(ref)) (void)git_repository_set_head(repo.get(), c_ref);
    }
    return null_json();
}

bool folder_has_entries(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return false;
    fs::directory_iterator it(path, ec);
    if (ec) return false;
    return it != fs::directory_iterator();
}

// What a clone that never ended (the program was killed during the
// transfer) leaves: the folder holds only a real `.git` folder, a repository
// without a single reference. A clone that finished has at least HEAD's
// branch or a remote-tracking one, unless the remote was empty, and then
// nothing is lost either.
bool is_unfinished_clone(const fs::path& dest) {
    // A true answer lets clone_body delete the folder, so each doubt gives false: an entry that
    // cannot be read, a second entry, a repository that does not open. An empty folder gives false
    // too, but clone_body asks only about folders with entries.
    std::error_code ec;
    fs::directory_iterator it(dest, ec);
    if (ec || it == fs::directory_iterator()) return false;
    // A reference to the iterator's current entry, so the tests on it have to come before the
    // increment below.
    const fs::directory_entry& only = *it;
    if (only.path().filename() != ".git") return false;
    // is_directory follows links, hence the second test: a `.git` that is a link leads to a
    // repository kept somewhere else.
    if (!only.is_directory(ec) || only.is_symlink(ec) || ec) return false;
    if (it.increment(ec); ec || it != fs::directory_iterator()) return false;
    git_repository* raw = nullptr;
    const char* c_dest = c_text_or_null(dest.native());
    if (!c_dest || git_repository_open_ext(&raw, c_dest, GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) return false;
    RepoPtr repo(raw);
    git_reference_iterator* iter_raw = nullptr;
    if (git_reference_iterator_new(&iter_raw, repo.get()) < 0) return false;
    std::unique_ptr<git_reference_iterator, GitDeleter<git_reference_iterator, git_reference_iterator_free>> iter(
        iter_raw);
    git_reference* ref = nullptr;
    // One step settles it. Code 0 means a reference exists and there may be work to lose,
    // GIT_ITEROVER means there is none, and another error counts as doubt.
    int rc = git_reference_next(&ref, iter.get());
    if (rc == 0) git_reference_free(ref);
    return rc == GIT_ITEROVER;
}

// Works in this order: make room at the destination, fetch without writing files, turn links off
// in the configuration, open again, write the files. The reply is the name of the branch the
// remote chose.
Json clone_body(lib::App& app, const std::string& repo_path, const std::string& url, const CredentialArgs& args) {
    fs::path dest(repo_path);
    std::error_code ec;
    if (fs::exists(dest, ec)) {
        if (folder_has_entries(dest) && !is_unfinished_clone(dest)) {
            throw Error("Destination folder already exists and is not empty");
        }
        // remove_all takes links inside away without following them.
        fs::remove_all(dest, ec);
    }
    // Credentials are built after the folder has been accepted, so a clone that is refused does
    // not ask the vault.
    GitCredentials credentials = args.build(app);
    RemoteCallbacks callbacks(app, std::move(credentials), url);
    const char* c_url = git_c_str(url);
    const char* c_path = git_c_str(repo_path);
    // Mirror folders are private to the user; libgit2 would create the
    // destination with the umask's mode.
    sync::create_private_dirs(dest, ec);
    if (ec) throw Error(ec.message());
    git_clone_options opts = GIT_CLONE_OPTIONS_INIT;
    callbacks.install(opts.fetch_opts);
    // No checkout yet: links from the remote must arrive as plain files,
    // which needs core.symlinks off before the first file is written.
    opts.checkout_opts.checkout_strategy = GIT_CHECKOUT_NONE;
    git_repository* raw = nullptr;
    if (git_clone(&raw, c_url, c_path, &opts) < 0) {
        // The message is copied before the folder is touched, since libgit2 keeps only its last
        // error. libgit2 clears away what it wrote itself, but a folder that existed before its
        // call stays, and this one was made just above.
        std::string message = git_error_message();
        fs::remove(dest, ec);  // only when still empty
        throw Error(git_failure_text("clone", message));
    }
    git_repository_free(raw);
    // Opened again so that the checkout reads the configuration just written.
    {
        git_repository* first = nullptr;
        check_git(git_repository_open(&first, c_path));
        RepoPtr repo(first);
        set_core_symlinks(repo.get());
    }
    git_repository* second = nullptr;
    check_git(git_repository_open(&second, c_path));
    RepoPtr repo(second);
    // An empty remote leaves HEAD without a commit. There are no files to write then, and the
    // reply further down falls back to "main".
    if (git_repository_head_unborn(repo.get()) == 0) {
        git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
        // Force overwrites what is in the way, which is harmless here: the folder was created for
        // this clone and holds nothing but the fetched repository.
        checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
        if (checkout_head(repo.get(), checkout) < 0) throw Error(git_failure_text("clone", git_error_message()));
    }
    git_reference* head_raw = nullptr;
    if (git_repository_head(&head_raw, repo.get()) < 0) return Json("main");
    ReferencePtr head(head_raw);
    const char* shorthand = git_reference_shorthand(head.get());
    if (!shorthand || !*shorthand) return Json("main");
    // The remote chose the branch, and a ref name may hold any bytes.
    return Json(utf8_lossy(shorthand));
}

Json status_body(const std::string& repo_path, const std::optional<std::string>& remote_arg,
                 const std::optional<std::string>& branch_arg) {
    // The reply is filled with its defaults first, so a folder that is not a repository returns
    // the same keys as one that is, with initialized false and no error.
    Json out = Json::object();
    out["initialized"] = false;
    out["hasRemote"] = false;
    out["hasLocalChanges"] = false;
    out["ahead"] = 0;
    out["behind"] = 0;
    out["headOid"] = nullptr;
    out["remoteOid"] = nullptr;
    git_repository* raw = nullptr;
    const char* c_path = c_text_or_null(repo_path);
    if (!c_path || git_repository_open(&raw, c_path) < 0) return out;
    RepoPtr repo(raw);
    out["initialized"] = true;
    std::string remote = non_blank_or(remote_arg, "origin");
    std::string branch = non_blank_or(branch_arg, "main");
    git_remote* found = nullptr;
    const char* c_remote = c_text_or_null(remote);
    // Only the existence matters, so the remote is freed straight away. A name that cannot be
    // passed to libgit2 counts as not found.
    if (c_remote && git_remote_lookup(&found, repo.get(), c_remote) == 0) {
        git_remote_free(found);
        out["hasRemote"] = true;
    }
    out["hasLocalChanges"] = has_local_changes(repo.get());
    std::optional<git_oid> head = head_id(repo.get());
    std::optional<git_oid> upstream;
    // The tracking reference is what the last fetch or push recorded; the status does not contact
    // the server. With the defaults it is "refs/remotes/origin/main".
    std::string tracking = "refs/remotes/" + remote + "/" + branch;
    git_oid id;
    const char* c_tracking = c_text_or_null(tracking);
    if (c_tracking && git_reference_name_to_id(&id, repo.get(), c_tracking) == 0) {
        upstream = id;
    }
    // Counting needs both ends, so before the first commit or the first fetch the two numbers stay
    // 0. With two commits that only HEAD has and three that only the tracking branch has, ahead is
    // 2 and behind is 3. HEAD is compared with the branch named in the arguments, even if another
    // one is checked out.
    if (head && upstream) {
        size_t ahead = 0;
        size_t behind = 0;
        if (git_graph_ahead_behind(&ahead, &behind, repo.get(), &*head, &*upstream) == 0) {
            out["ahead"] = static_cast<std::uint64_t>(ahead);
            out["behind"] = static_cast<std::uint64_t>(behind);
        }
    }
    if (head) out["headOid"] = oid_text(*head);
    if (upstream) out["remoteOid"] = oid_text(*upstream);
    return out;
}

Json commit_all_body(const std::string& repo_path, const std::string& message, const std::optional<std::string>& author,
                     const std::optional<std::string>& email) {
    RepoPtr repo = open_repository(repo_path);
    // The commit below takes HEAD as its one parent. Made during a merge, it would lose the other
    // side as a parent. The test covers the other unfinished states libgit2 knows as well, such as
    // a rebase or a revert.
    if (git_repository_state(repo.get()) != GIT_REPOSITORY_STATE_NONE) {
        throw Error("merge_in_progress: finish or cancel the merge first");
    }
    git_index* index_raw = nullptr;
    check_git(git_repository_index(&index_raw, repo.get()));
    IndexPtr index(index_raw);
    stage_all(repo.get(), index.get());
    // The index is saved to disk as well as turned into a tree. Without the save, a later reading
    // of the repository would compare the files with the old index.
    check_git(git_index_write(index.get()));
    git_oid tree_id;
    check_git(git_index_write_tree(&tree_id, index.get()));
    git_tree* tree_raw = nullptr;
    check_git(git_tree_lookup(&tree_raw, repo.get(), &tree_id));
    TreePtr tree(tree_raw);
    SignaturePtr signature = default_commit_signature(author, email);
    // Stays null when HEAD has no commit yet; the commit made below is then a root commit.
    ObjectPtr parent;
    git_reference* head_raw = nullptr;
    if (git_repository_head(&head_raw, repo.get()) == 0) {
        ReferencePtr head(head_raw);
        git_object* peeled = nullptr;
        if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT) == 0) parent.reset(peeled);
    }
    auto* parent_commit = reinterpret_cast<git_commit*>(parent.get());
    // An equal tree id means the content is the same as in the last commit, so no empty commit is
    // made and the reply is null. Without a parent there is nothing to compare, and the first
    // commit is made even for an empty folder.
    if (parent_commit && git_oid_equal(git_commit_tree_id(parent_commit), &tree_id)) return null_json();
    const git_commit* parents[] = {parent_commit};
    git_oid commit_id;
    // Naming "HEAD" moves the current branch to the new commit, or creates it for the first one.
    // libgit2 refuses if the parent is no longer the branch's tip. With a count of 0 the null
    // entry in `parents` is not read.
    check_git(git_commit_create(&commit_id, repo.get(), "HEAD", signature.get(), signature.get(), nullptr,
                                git_c_str(message), tree.get(), parent_commit ? 1 : 0, parents));
    return Json(oid_text(commit_id));
}

// Brings one branch of the remote into its tracking reference. The local branch and the files stay
// as they are; a merge is a separate step.
Json fetch_body(lib::App& app, const std::string& repo_path, const CredentialArgs& args,
                const std::optional<std::string>& remote_arg, const std::optional<std::string>& branch_arg) {
    RepoPtr repo = open_repository(repo_path);
    std::string remote_name = non_blank_or(remote_arg, "origin");
    std::string branch = non_blank_or(branch_arg, "main");
    RemotePtr remote = lookup_remote(repo.get(), remote_name);
    GitCredentials credentials = args.build(app);
    RemoteCallbacks callbacks(app, std::move(credentials), remote_url_or_empty(repo.get(), remote_name));
    git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
    callbacks.install(opts);
    // The leading plus lets the tracking reference follow a remote branch whose history was
    // rewritten; without it such a fetch would leave the reference at the old commit. Here it
    // reads "+refs/heads/main:refs/remotes/origin/main" with the defaults.
    std::string refspec = "+refs/heads/" + branch + ":refs/remotes/" + remote_name + "/" + branch;
    // libgit2's array type wants non-const pointers. The entry points into `refspec`, which
    // therefore has to live until the fetch returns.
    char* specs[] = {const_cast<char*>(git_c_str(refspec))};
    git_strarray refspecs{specs, 1};
    if (git_remote_fetch(remote.get(), &refspecs, &opts, nullptr) < 0) {
        throw Error(git_failure_text("fetch", git_error_message()));
    }
    return null_json();
}

// The URL a push connects to: libgit2 takes the remote's push URL when it
// has one (pushurl, or pushInsteadOf applied), its URL otherwise.
std::string push_url_or_empty(git_remote* remote) {
    const char* url = git_remote_pushurl(remote);
    if (!url) url = git_remote_url(remote);
    if (!url || !is_valid_utf8(url)) return {};
    return url;
}

// Ends in one of three ways: a reply with "ok", a reply with "diverged", for which the caller can
// fetch and merge, or an error for everything else. decide_push makes the choice.
Json push_body(lib::App& app, const std::string& repo_path, const CredentialArgs& args,
               const std::optional<std::string>& remote_arg, const std::optional<std::string>& branch_arg) {
    RepoPtr repo = open_repository(repo_path);
    std::string remote_name = non_blank_or(remote_arg, "origin");
    std::string branch = non_blank_or(branch_arg, "main");
    RemotePtr remote = lookup_remote(repo.get(), remote_name);
    GitCredentials credentials = args.build(app);
    // The callbacks get the URL the push really connects to, which may differ from the fetch URL,
    // so the credentials are matched with the right server.
    RemoteCallbacks callbacks(app, std::move(credentials), push_url_or_empty(remote.get()));
    git_push_options opts = GIT_PUSH_OPTIONS_INIT;
    callbacks.install(opts);
    callbacks.report_rejections(opts.callbacks);
    // There is no leading plus, unlike in the fetch: a push that would drop commits from the
    // remote branch is refused instead of forced.
    std::string refspec = "refs/heads/" + branch + ":refs/heads/" + branch;
    char* specs[] = {const_cast<char*>(git_c_str(refspec))};
    git_strarray refspecs{specs, 1};
    int rc = git_remote_push(remote.get(), &refspecs, &opts);
    // Read right after the push, before another libgit2 call can replace the message. A server can
    // also refuse a branch while the push itself returns 0; that refusal arrives through the
    // callbacks, which is why both are passed on.
    std::string message = rc < 0 ? git_error_message() : std::string();
    if (auto outcome = decide_push(callbacks.rejection(), rc < 0, rc, message)) {
        return push_outcome_json(*outcome);
    }
    throw Error(git_failure_text("push", message));
}

Json set_remote_body(const std::string& repo_path, const std::string& name_arg, const std::string& url) {
    RepoPtr repo = open_repository(repo_path);
    std::string name = non_blank_or(name_arg, "origin");
    const char* c_name = git_c_str(name);
    const char* c_url = git_c_str(url);
    git_remote* raw = nullptr;
    // Works as create or update, so repeated calls are fine. The update changes the remote's URL
    // only: a separate push URL in the configuration stays, and push_url_or_empty prefers it.
    if (git_remote_lookup(&raw, repo.get(), c_name) < 0) {
        check_git(git_remote_create(&raw, repo.get(), c_name, c_url));
        git_remote_free(raw);
    } else {
        git_remote_free(raw);
        check_git(git_remote_set_url(repo.get(), c_name, c_url));
    }
    return null_json();
}

Json remove_remote_body(const std::string& repo_path, const std::string& name_arg) {
    RepoPtr repo = open_repository(repo_path);
    std::string name = non_blank_or(name_arg, "origin");
    // Removing is meant to be repeatable: a name that cannot be a C string cannot belong to a
    // remote, so it is treated like one that is already gone, with a null reply and no error.
    const char* c_name = c_text_or_null(name);
    if (!c_name) return null_json();
    git_remote* raw = nullptr;
    if (git_remote_lookup(&raw, repo.get(), c_name) < 0) return null_json();
    git_remote_free(raw);
    // libgit2 deletes the remote's tracking branches together with its settings, so a later status
    // has no remoteOid and counts 0 ahead and behind.
    check_git(git_remote_delete(repo.get(), c_name));
    return null_json();
}

asio::awaitable<Json> git_init_or_open(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    auto branch = in.opt<std::string>("branch");
    // The lambda holds copies because it runs on a worker thread; the other handlers here follow
    // the same pattern. `repo` is passed a second time because the folder check and the lock are
    // keyed by it.
    auto body = [repo, branch] { return init_or_open_body(repo, branch); };
    Json out = co_await run_locked_on_repo(in.app(), "git_init_or_open", repo, std::move(body));
    co_return out;
}

// Shares its name with libgit2's function but takes an invocation. The call in clone_body, with
// its four arguments, is libgit2's.
asio::awaitable<Json> git_clone(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    std::string url = in.arg<std::string>("url");
    // The arguments are read here, while the invocation is at hand, and shared with the job, which
    // builds the credentials from them on the worker. The app is passed as a pointer and has to
    // outlive the job.
    auto args = std::make_shared<CredentialArgs>(CredentialArgs::from(in));
    lib::App* app = &in.app();
    auto body = [app, repo, url, args] { return clone_body(*app, repo, url, *args); };
    Json out = co_await run_locked_on_repo(in.app(), "git_clone", repo, std::move(body));
    co_return out;
}

asio::awaitable<Json> git_status(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    auto remote = in.opt<std::string>("remote");
    auto branch = in.opt<std::string>("branch");
    auto body = [repo, remote, branch] { return status_body(repo, remote, branch); };
    // Status only reads but takes the folder's lock too, so it does not see a commit or fetch half
    // done. It waits while a long clone or push on the same folder runs.
    Json out = co_await run_locked_on_repo(in.app(), "git_status", repo, std::move(body));
    co_return out;
}

asio::awaitable<Json> git_commit_all(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    std::string message = in.arg<std::string>("message");
    auto author = in.opt<std::string>("authorName");
    auto email = in.opt<std::string>("authorEmail");
    auto body = [repo, message, author, email] { return commit_all_body(repo, message, author, email); };
    Json out = co_await run_locked_on_repo(in.app(), "git_commit_all", repo, std::move(body));
    co_return out;
}

asio::awaitable<Json> git_fetch(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    auto args = std::make_shared<CredentialArgs>(CredentialArgs::from(in));
    auto remote = in.opt<std::string>("remote");
    auto branch = in.opt<std::string>("branch");
    lib::App* app = &in.app();
    auto body = [app, repo, args, remote, branch] { return fetch_body(*app, repo, *args, remote, branch); };
    Json out = co_await run_locked_on_repo(in.app(), "git_fetch", repo, std::move(body));
    co_return out;
}

asio::awaitable<Json> git_push(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    auto args = std::make_shared<CredentialArgs>(CredentialArgs::from(in));
    auto remote = in.opt<std::string>("remote");
    auto branch = in.opt<std::string>("branch");
    lib::App* app = &in.app();
    auto body = [app, repo, args, remote, branch] { return push_body(*app, repo, *args, remote, branch); };
    Json out = co_await run_locked_on_repo(in.app(), "git_push", repo, std::move(body));
    co_return out;
}

asio::awaitable<Json> git_set_remote(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    std::string name = in.arg<std::string>("name");
    std::string url = in.arg<std::string>("url");
    auto body = [repo, name, url] { return set_remote_body(repo, name, url); };
    Json out = co_await run_locked_on_repo(in.app(), "git_set_remote", repo, std::move(body));
    co_return out;
}

asio::awaitable<Json> git_remove_remote(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    std::string name = in.arg<std::string>("name");
    auto body = [repo, name] { return remove_remote_body(repo, name); };
    Json out = co_await run_locked_on_repo(in.app(), "git_remove_remote", repo, std::move(body));
    co_return out;
}

}  // namespace

// None means a real failure, which push_body throws. A refusal reported by the server comes first,
// since it counts even when the push call succeeded. After that a push without an error is "ok",
// and a failed one is examined for signs that the remote has commits we lack.
std::optional<PushOutcome> decide_push(const std::optional<std::string>& rejection, bool failed, int code,
                                       const std::string& message) {
    if (rejection) return PushOutcome{"diverged", *rejection};
    if (!failed) return PushOutcome{"ok", std::nullopt};
    // The lower-case copy serves the search alone; the outcome carries the message as it came.
    // "Updates were Rejected" matches "rejected" and becomes "diverged", while a text about a lost
    // connection matches nothing.
    std::string lower = message;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    bool diverged = code == GIT_ENONFASTFORWARD;
    for (std::string_view phrase :
         {"fast-forward", "fast forward", "non-fast", "not present locally", "contains commits", "rejected"}) {
        // Stops as soon as the answer is yes. The line below assigns rather than adds, so a
        // further phrase that is not found would turn it back to no.
        if (diverged) break;
        diverged = lower.find(phrase) != std::string::npos;
    }
    if (diverged) return PushOutcome{"diverged", message};
    return std::nullopt;
}

Json push_outcome_json(const PushOutcome& outcome) {
    Json out = Json::object();
    out["status"] = outcome.status;
    // The message key is present in each reply: null for "ok", the server's or libgit2's text for
    // "diverged".
    out["message"] = outcome.message ? Json(*outcome.message) : Json(nullptr);
    return out;
}

void register_git_commands(lib::CommandRegistry& commands) {
    commands.bind("git_init_or_open", &git_init_or_open);
    commands.bind("git_clone", &git_clone);
    commands.bind("git_status", &git_status);
    commands.bind("git_commit_all", &git_commit_all);
    commands.bind("git_fetch", &git_fetch);
    commands.bind("git_push", &git_push);
    commands.bind("git_set_remote", &git_set_remote);
    commands.bind("git_remove_remote", &git_remove_remote);
    register_git_merge_commands(commands);
}

// libgit2 waits on a peer without limit by default; a server that accepts
// and then says nothing would hold its call and a git worker for good.
constexpr int kGitConnectTimeoutMs = 15'000;
constexpr int kGitPeerTimeoutMs = 60'000;  // per read or write; a live server sends progress well within it

// Initialisation comes first, because the options and transport registrations belong to the
// library's global state. The two timeouts hold for the whole process, so the clones in the user's
// own folders are bound by them as well.
void on_git_setup() {
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_SET_SERVER_CONNECT_TIMEOUT, kGitConnectTimeoutMs);
    git_libgit2_opts(GIT_OPT_SET_SERVER_TIMEOUT, kGitPeerTimeoutMs);
    register_ssh_transport();
    register_origin_stream();
    register_bounded_builtin_transports();
}

void on_git_exit() { stop_git_workers(); }

}  // namespace zolvet::git
