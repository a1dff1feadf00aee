/*
 * Fetches a remote branch and joins it to the local one by fast-forward or merge commit, settles
 * conflicted files by a chosen side, and moves the branch back or drops a merge. Each command
 * decodes its arguments into copies and hands a blocking body to run_locked_on_repo. The bodies
 * share no memory: what passes between them is the repository on disk, so a merge that answers
 * "conflicts" leaves its index entries for a later git_resolve or git_merge_abort. File writes
 * during a resolve go through folder descriptors rather than full paths, so no link is followed on
 * the way.
 */
#include "git/merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>

#include "core/async_lock.h"
#include "core/c_text.h"
#include "core/error.h"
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

namespace {

using CommitPtr = std::unique_ptr<git_commit, GitDeleter<git_commit, git_commit_free>>;
using AnnotatedPtr = std::unique_ptr<git_annotated_commit, GitDeleter<git_annotated_commit, git_annotated_commit_free>>;
using BlobPtr = std::unique_ptr<git_blob, GitDeleter<git_blob, git_blob_free>>;

// Takes the error number as a value, so a caller reads errno before another call can overwrite it.
// ENOENT, for instance, becomes "No such file or directory (os error 2)".
[[noreturn]] void throw_os_error(int err) {
    throw Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// Sole owner of one descriptor, with -1 meaning none. Declaring the moves removes the copies, so
// no two objects close the same number.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // Swapping hands the old descriptor to the temporary on the right, whose destructor closes it.
    // walk_to_parent relies on this to release each folder as it steps into the next.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Keeps empty parts and returns at least one part, so callers may use back() unchecked. "a/b"
// yields "a", then start becomes 2 and yields "b", then start is 4, past the size of 3, and the
// loop ends. "a/" yields "a" and "", and an empty key yields one empty part.
std::vector<std::string> split_key(std::string_view key) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t end = key.find('/', start);
        if (end == std::string_view::npos) end = key.size();
        parts.emplace_back(key.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// O_NOFOLLOW makes a link in this position fail instead of leading elsewhere, and O_DIRECTORY
// refuses anything that is not a folder. Both cover just the one name given, which is why the walk
// opens a single component at a time.
int open_folder_at(int dir, const std::string& name) {
    return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The folder holding the key's last component; -1 with errno on failure.
Fd walk_to_parent(int root_fd, const std::vector<std::string>& parts, bool create) {
    // Works on a duplicate because the loop closes each folder it leaves; the caller's root_fd has
    // to stay open for the next file.
    Fd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return current;
    // Stops before the last part, which is the file's own name. For "a/b/c.txt" it opens "a" and
    // "b" and returns the descriptor of "b"; for "c.txt" it returns the duplicate of the root.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = open_folder_at(current.get(), parts[i]);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is accepted because someone else may have made the entry since the failed
            // open. The second open then decides whether it really is a folder and not a link.
            if (::mkdirat(current.get(), parts[i].c_str(), 0777) < 0 && errno != EEXIST) return Fd(-1);
            next = open_folder_at(current.get(), parts[i]);
        }
        if (next < 0) return Fd(-1);
        current = Fd(next);
    }
    return current;
}

// The root locale keeps the result independent of the machine's language: under Turkish rules "I"
// would become a dotless letter, and a side containing it would no longer match plain ASCII text.
std::string lower_unicode(std::string_view text) {
    icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(piece);
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Peeling to GIT_OBJECT_COMMIT is what makes the cast valid. A HEAD whose branch has no commit yet
// fails at the first call, so callers need at least one commit.
CommitPtr head_commit(git_repository* repo) {
    git_reference* raw = nullptr;
    check_git(git_repository_head(&raw, repo));
    ReferencePtr head(raw);
    git_object* peeled = nullptr;
    check_git(git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT));
    return CommitPtr(reinterpret_cast<git_commit*>(peeled));
}

// Makes index and files match whatever HEAD names at the time of the call, overwriting differing
// tracked files. HEAD and its branch must therefore be moved before this runs.
void checkout_head_forced(git_repository* repo) {
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
    check_git(checkout_head(repo, checkout));
}

void reset_hard_forced(git_repository* repo, git_commit* target) {
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
    check_git(reset_hard(repo, target, checkout));
}

// Fetches, then lets the merge analysis choose between nothing to do, a fast-forward and a real
// merge. Blank or absent names fall back to "origin" and "main".
Json merge_remote_body(lib::App& app, const std::string& repo_path, const CredentialArgs& args,
                       const std::optional<std::string>& remote_arg, const std::optional<std::string>& branch_arg,
                       const std::optional<std::string>& author, const std::optional<std::string>& email) {
    RepoPtr repo = open_repository(repo_path);
    std::string remote_name = non_blank_or(remote_arg, "origin");
    std::string branch = non_blank_or(branch_arg, "main");
    {
        git_remote* raw = nullptr;
        check_git(git_remote_lookup(&raw, repo.get(), git_c_str(remote_name)));
        RemotePtr remote(raw);
        GitCredentials credentials = args.build(app);
        RemoteCallbacks callbacks(app, std::move(credentials), remote_url_or_empty(repo.get(), remote_name));
        git_fetch_options opts = GIT_FETCH_OPTIONS_INIT;
        callbacks.install(opts);
        // With the defaults this reads "+refs/heads/main:refs/remotes/origin/main". The leading
        // plus lets the tracking ref move even when the remote branch was rewritten and the new
        // tip does not descend from the old one.
        std::string refspec = "+refs/heads/" + branch + ":refs/remotes/" + remote_name + "/" + branch;
        char* specs[] = {const_cast<char*>(git_c_str(refspec))};
        git_strarray refspecs{specs, 1};
        if (git_remote_fetch(remote.get(), &refspecs, &opts, nullptr) < 0) {
            throw Error(git_failure_text("fetch", git_error_message()));
        }
    }
    std::string tracking = "refs/remotes/" + remote_name + "/" + branch;
    git_oid remote_id;
    // Without a tracking ref after the fetch there is nothing to merge, so the answer is
    // "up_to_date" with no commit rather than an error.
    if (git_reference_name_to_id(&remote_id, repo.get(), git_c_str(tracking)) < 0) {
        return merge_outcome_json({"up_to_date", {}, std::nullopt});
    }
    git_annotated_commit* ann_raw = nullptr;
    check_git(git_annotated_commit_lookup(&ann_raw, repo.get(), &remote_id));
    AnnotatedPtr annotated(ann_raw);
    git_merge_analysis_t analysis{};
    git_merge_preference_t preference{};
    const git_annotated_commit* heads[] = {annotated.get()};
    check_git(git_merge_analysis(&analysis, &preference, repo.get(), heads, 1));
    if (analysis & GIT_MERGE_ANALYSIS_UP_TO_DATE) return merge_outcome_json({"up_to_date", {}, std::nullopt});
    std::string local_ref = "refs/heads/" + branch;
    // This has to be tested before the ordinary merge, because libgit2 also sets the NORMAL bit
    // when a fast-forward is possible. UNBORN covers a HEAD without commits, where the remote
    // commit is simply taken over.
    if (analysis & (GIT_MERGE_ANALYSIS_FASTFORWARD | GIT_MERGE_ANALYSIS_UNBORN)) {
        git_reference* found = nullptr;
        git_reference* moved = nullptr;
        if (git_reference_lookup(&found, repo.get(), git_c_str(local_ref)) == 0) {
            ReferencePtr existing(found);
            check_git(git_reference_set_target(&moved, existing.get(), &remote_id, "fast-forward"));
        } else {
            // The branch does not exist locally, as in a repository without commits, so it is
            // created at the fetched commit instead of moved.
            check_git(git_reference_create(&moved, repo.get(), git_c_str(local_ref), &remote_id, 1, "create"));
        }
        ReferencePtr keep(moved);
        // HEAD is set before the checkout because the checkout reads its target from HEAD. The
        // folder still holds the old commit's files at this point, and an unforced checkout would
        // take them for local edits and leave them.
        check_git(git_repository_set_head(repo.get(), git_c_str(local_ref)));
        checkout_head_forced(repo.get());
        return merge_outcome_json({"fast_forward", {}, oid_text(remote_id)});
    }
    git_merge_options merge_opts = GIT_MERGE_OPTIONS_INIT;
    git_checkout_options checkout_opts = GIT_CHECKOUT_OPTIONS_INIT;
    if (int rc = merge_into_work_tree(repo.get(), heads, 1, merge_opts, checkout_opts); rc < 0) {
        throw Error("merge failed: " + git_error_text(rc));
    }
    git_index* index_raw = nullptr;
    check_git(git_repository_index(&index_raw, repo.get()));
    IndexPtr index(index_raw);
    // Conflicts must end the call here, since no tree can be written from an index that still has
    // them. The state cleanup is not reached on this path, so the merge stays open for git_resolve
    // or git_merge_abort.
    if (git_index_has_conflicts(index.get())) {
        return merge_outcome_json({"conflicts", conflict_paths(index.get()), std::nullopt});
    }
    SignaturePtr signature = default_commit_signature(author, email);
    git_oid tree_id;
    check_git(git_index_write_tree(&tree_id, index.get()));
    git_tree* tree_raw = nullptr;
    check_git(git_tree_lookup(&tree_raw, repo.get(), &tree_id));
    TreePtr tree(tree_raw);
    CommitPtr ours = head_commit(repo.get());
    git_commit* theirs_raw = nullptr;
    check_git(git_commit_lookup(&theirs_raw, repo.get(), &remote_id));
    CommitPtr theirs(theirs_raw);
    // Our commit comes first: git_commit_create moves HEAD and refuses when the first parent is
    // not its current tip. The fetched commit as second parent is what makes the next analysis see
    // that history as merged.
    const git_commit* parents[] = {ours.get(), theirs.get()};
    std::string message = "Merge remote-tracking branch '" + remote_name + "/" + branch + "'";
    git_oid commit_id;
    check_git(git_commit_create(&commit_id, repo.get(), "HEAD", signature.get(), signature.get(), nullptr,
                                git_c_str(message), tree.get(), 2, parents));
    checkout_head_forced(repo.get());
    // Runs after the commit exists, so a failure in an earlier step leaves the repository still
    // marked as merging and the merge can be aborted.
    check_git(git_repository_state_cleanup(repo.get()));
    return merge_outcome_json({"merged", {}, oid_text(commit_id)});
}

// One conflicted path, copied out of the index. An empty `ours` or `theirs` means that side has no
// such file, so choosing it deletes the file. The copied entries still point at path text owned by
// the index; the resolve takes only the blob id from them.
struct Conflict {
    std::string key;   // the caller's name for it: the path read as UTF-8
    std::string path;  // the path's own bytes, which the file and the index go by
    std::optional<git_index_entry> ours;
    std::optional<git_index_entry> theirs;
    std::string ours_path;
    std::string theirs_path;
};

// Settles each conflict in the index, listed by the caller or not, then commits the result. It
// reads and checks all of them first, then writes files and stages them, so a refused name stops
// the call before the folder is touched.
Json resolve_body(const std::string& repo_path, const std::vector<ConflictResolution>& resolutions,
                  const std::optional<std::string>& remote_arg, const std::optional<std::string>& branch_arg,
                  const std::optional<std::string>& author, const std::optional<std::string>& email) {
    RepoPtr repo = open_repository(repo_path);
    std::string remote_name = non_blank_or(remote_arg, "origin");
    std::string branch = non_blank_or(branch_arg, "main");
    std::map<std::string, std::string> choices = resolve_choice_table(resolutions);
    git_index* index_raw = nullptr;
    check_git(git_repository_index(&index_raw, repo.get()));
    IndexPtr index(index_raw);
    const char* workdir = git_repository_workdir(repo.get());
    if (!workdir) throw Error("repo has no working directory");
    // All conflicts are read before anything is staged: staging changes
    // the index under the iterator.
    std::vector<Conflict> conflicts;
    {
        git_index_conflict_iterator* it_raw = nullptr;
        check_git(git_index_conflict_iterator_new(&it_raw, index.get()));
        ConflictIterPtr it(it_raw);
        const git_index_entry* ancestor = nullptr;
        const git_index_entry* ours = nullptr;
        const git_index_entry* theirs = nullptr;
        int rc = 0;
        while ((rc = git_index_conflict_next(&ancestor, &ours, &theirs, it.get())) == 0) {
            // A side that deleted the file has no entry, so the name comes from whichever entry
            // exists. If both sides deleted it, just the ancestor is left to name it.
            const git_index_entry* first = ours ? ours : theirs ? theirs : ancestor;
            if (!first) continue;
            Conflict c;
            // The key as conflict_paths spells it: lossy UTF-8, "/" only.
            icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(first->path));
            u.toUTF8String(c.key);
            std::replace(c.key.begin(), c.key.end(), '\\', '/');
            c.path = first->path;
            if (ours) {
                c.ours = *ours;
                c.ours_path = ours->path;
            }
            if (theirs) {
                c.theirs = *theirs;
                c.theirs_path = theirs->path;
            }
            conflicts.push_back(std::move(c));
        }
        // GIT_ITEROVER is the normal end of the iteration. Other codes are real failures and must
        // not pass for a short list of conflicts.
        if (rc != GIT_ITEROVER) check_git(rc);
    }
    // A name that is not UTF-8 ("caf\xe9.txt") is shown by its key and acted
    // on by its bytes; two conflicts whose keys read alike cannot both be
    // meant by one choice, so such a choice is refused before anything changes.
    for (const Conflict& c : conflicts) check_index_key(c.path, c.key);
    {
        std::vector<std::string_view> keys;
        for (const Conflict& c : conflicts) keys.push_back(c.key);
        refuse_ambiguous_choice(keys, [&](std::string_view key) { return choices.contains(std::string(key)); });
    }
    Fd root(::open(workdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) throw_os_error(errno);
    for (const Conflict& c : conflicts) {
        auto choice = choices.find(c.key);
        // Only the word "local", compared after lower-casing, keeps our side. A missing choice or
        // another word takes the remote side, so an empty resolution list accepts the remote
        // version of each conflict.
        bool local = choice != choices.end() && choice->second == "local";
        const std::optional<git_index_entry>& side = local ? c.ours : c.theirs;
        if (side) {
            git_blob* blob_raw = nullptr;
            check_git(git_blob_lookup(&blob_raw, repo.get(), &side->id));
            BlobPtr blob(blob_raw);
            // The view borrows the blob's memory, so `blob` has to live until write_below has
            // finished.
            std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                   static_cast<std::size_t>(git_blob_rawsize(blob.get())));
            write_below(root.get(), c.path, bytes);
            check_git(stage_path(index.get(), git_c_str(c.path)));
        } else {
            remove_below(root.get(), c.path);
            // Removing the path also clears its conflict entries, without which the tree could not
            // be written below. The result is dropped, so a failed removal shows up there instead.
            if (const char* path = c_text_or_null(c.path)) (void)git_index_remove_bypath(index.get(), path);
        }
    }
    // Saves the settled index to disk before the commit, so that the file and the new HEAD agree
    // once the branch moves.
    check_git(git_index_write(index.get()));
    git_oid tree_id;
    check_git(git_index_write_tree(&tree_id, index.get()));
    git_tree* tree_raw = nullptr;
    check_git(git_tree_lookup(&tree_raw, repo.get(), &tree_id));
    TreePtr tree(tree_raw);
    SignaturePtr signature = default_commit_signature(author, email);
    CommitPtr ours = head_commit(repo.get());
    CommitPtr theirs;
    std::string tracking = "refs/remotes/" + remote_name + "/" + branch;
    git_oid remote_id;
    const char* c_tracking = c_text_or_null(tracking);
    // Looks at the tracking ref as the last fetch left it; nothing is fetched here. If the ref or
    // its commit cannot be found, `theirs` stays null and the commit gets a single parent.
    if (c_tracking && git_reference_name_to_id(&remote_id, repo.get(), c_tracking) == 0) {
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo.get(), &remote_id) == 0) theirs.reset(raw);
    }
    const git_commit* parents[] = {ours.get(), theirs.get()};
    git_oid commit_id;
    check_git(git_commit_create(&commit_id, repo.get(), "HEAD", signature.get(), signature.get(), nullptr,
                                "Resolve workspace sync conflicts", tree.get(), theirs ? 2 : 1, parents));
    // Clears the merge marks last. When anything above throws, the repository still counts as
    // merging.
    check_git(git_repository_state_cleanup(repo.get()));
    return Json(oid_text(commit_id));
}

// Moves the current branch back to a commit already in its history and makes the files match it. A
// commit outside that history is refused before anything changes.
Json reset_to_body(const std::string& repo_path, const std::string& oid) {
    RepoPtr repo = open_repository(repo_path);
    git_oid target;
    // Needs the full id: a shortened one is not looked up but filled with zeros, and so would name
    // a different object.
    if (int rc = git_oid_fromstrn(&target, oid.data(), oid.size()); rc < 0) {
        throw Error("bad commit id: " + git_error_text(rc));
    }
    CommitPtr head = head_commit(repo.get());
    // The equality test is separate because libgit2 does not count a commit as its own descendant.
    // With history A-B-C and HEAD at C, target C skips the query, A gives 1 and passes, and a
    // commit from a side branch gives 0 and is refused. Negative results are errors, which
    // check_git handles first.
    if (!git_oid_equal(git_commit_id(head.get()), &target)) {
        int rc = git_graph_descendant_of(repo.get(), git_commit_id(head.get()), &target);
        check_git(rc);
        if (rc == 0) throw Error("reset_refused: that commit is not part of this folder's history");
    }
    git_commit* raw = nullptr;
    check_git(git_commit_lookup(&raw, repo.get(), &target));
    CommitPtr commit(raw);
    reset_hard_forced(repo.get(), commit.get());
    check_git(git_repository_state_cleanup(repo.get()));
    return Json(nullptr);
}

// Returns to the HEAD commit, dropping the half-merged files and index.
Json merge_abort_body(const std::string& repo_path) {
    RepoPtr repo = open_repository(repo_path);
    // With no operation under way it returns at once, so calling it twice is harmless and ordinary
    // uncommitted edits are not reset. States other than NONE, a merge or otherwise, go on to the
    // hard reset.
    if (git_repository_state(repo.get()) == GIT_REPOSITORY_STATE_NONE) return Json(nullptr);
    CommitPtr head = head_commit(repo.get());
    reset_hard_forced(repo.get(), head.get());
    check_git(git_repository_state_cleanup(repo.get()));
    return Json(nullptr);
}

asio::awaitable<Json> git_merge_remote(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    // Shared ownership keeps the closure copyable while its copies refer to one set of credential
    // arguments. The credentials themselves are built inside the body, just before the fetch.
    auto args = std::make_shared<CredentialArgs>(CredentialArgs::from(in));
    auto remote = in.opt<std::string>("remote");
    auto branch = in.opt<std::string>("branch");
    auto author = in.opt<std::string>("authorName");
    auto email = in.opt<std::string>("authorEmail");
    lib::App* app = &in.app();
    // Captures values and the app pointer, not `in`, so the body does not depend on the
    // invocation. The app has to outlive the body.
    auto body = [app, repo, args, remote, branch, author, email] {
        return merge_remote_body(*app, repo, *args, remote, branch, author, email);
    };
    Json out = co_await run_locked_on_repo(in.app(), "git_merge_remote", repo, std::move(body));
    co_return out;
}

asio::awaitable<Json> git_resolve(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    auto resolutions = in.arg<std::vector<ConflictResolution>>("resolutions");
    auto remote = in.opt<std::string>("remote");
    auto branch = in.opt<std::string>("branch");
    auto author = in.opt<std::string>("authorName");
    auto email = in.opt<std::string>("authorEmail");
    // Needs no app pointer, unlike the merge: the resolve works from local refs and asks for no
    // credentials.
    auto body = [repo, resolutions, remote, branch, author, email] {
        return resolve_body(repo, resolutions, remote, branch, author, email);
    };
    Json out = co_await run_locked_on_repo(in.app(), "git_resolve", repo, std::move(body));
    co_return out;
}

asio::awaitable<Json> git_reset_to(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    std::string oid = in.arg<std::string>("oid");
    auto body = [repo, oid] { return reset_to_body(repo, oid); };
    Json out = co_await run_locked_on_repo(in.app(), "git_reset_to", repo, std::move(body));
    co_return out;
}

asio::awaitable<Json> git_merge_abort(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    auto body = [repo] { return merge_abort_body(repo); };
    Json out = co_await run_locked_on_repo(in.app(), "git_merge_abort", repo, std::move(body));
    co_return out;
}

}  // namespace

Json merge_outcome_json(MergeOutcome outcome) {
    // Sorting has to come first because std::unique drops only neighbouring repeats: b, a, b
    // becomes a, b, b and then a, b.
    std::sort(outcome.conflicts.begin(), outcome.conflicts.end());
    outcome.conflicts.erase(std::unique(outcome.conflicts.begin(), outcome.conflicts.end()), outcome.conflicts.end());
    Json out = Json::object();
    out["status"] = outcome.status;
    out["conflicts"] = Json::array();
    for (auto& path : outcome.conflicts) out["conflicts"].push_back(std::move(path));
    out["commit"] = outcome.commit ? Json(*outcome.commit) : Json(nullptr);
    return out;
}

// Spells paths as resolve_body spells its conflict keys, so "dir\a.txt" finds the conflict
// "dir/a.txt". The side is lower-cased but not checked against a list of words.
std::map<std::string, std::string> resolve_choice_table(const std::vector<ConflictResolution>& resolutions) {
    std::map<std::string, std::string> table;
    for (const auto& r : resolutions) {
        std::string key = r.path;
        std::replace(key.begin(), key.end(), '\\', '/');
        table[key] = lower_unicode(r.side);
    }
    return table;
}

void check_index_key(std::string_view key) { check_index_key(key, key); }

void check_index_key(std::string_view path, std::string_view shown) {
    std::string refusal = "Not a file inside the repository: " + std::string(shown);
    // Tested before the path reaches C calls, which would stop at the NUL and act on a shorter
    // name than the one checked.
    if (holds_nul(path)) throw Error(refusal);
    try {
        (void)check_repo_relative_path(path);
    } catch (const Error&) {
        // Replaces the inner error so that each refusal has the same words and shows the readable
        // key instead of raw bytes.
        throw Error(refusal);
    }
    for (const auto& part : split_key(path)) {
        // Compares whole components at any depth: "sub/.git/config" is refused while ".gitignore"
        // passes.
        if (part == ".git") throw Error(refusal);
    }
}

void refuse_ambiguous_choice(const std::vector<std::string_view>& keys,
                             const std::function<bool(std::string_view)>& chosen) {
    std::unordered_map<std::string_view, std::size_t> count;
    for (std::string_view key : keys) ++count[key];
    for (std::string_view key : keys) {
        // Two alike keys without a choice are let through, as both then take the default side. The
        // views in `count` borrow the callers' strings, which must outlive this call.
        if (count[key] > 1 && chosen(key)) {
            throw Error("More than one conflicted file reads as " + std::string(key) + ": resolve them by another road");
        }
    }
}

void write_below(int root_fd, std::string_view key, std::string_view bytes) {
    std::vector<std::string> parts = split_key(key);
    Fd parent = walk_to_parent(root_fd, parts, true);
    if (parent.get() < 0) throw_os_error(errno);
    const std::string& name = parts.back();
    // O_NONBLOCK: a pipe planted where the file belongs fails at once
    // instead of holding a git worker until someone reads it.
    constexpr int kWrite = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Opens an existing regular file and empties it, or creates it. A link in this place is not
    // followed but reported as ELOOP, which the next step handles.
    int fd = ::openat(parent.get(), name.c_str(), kWrite | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 && errno == ELOOP) {
        // A link where the file belongs: the link goes, its target stays.
        if (::unlinkat(parent.get(), name.c_str(), 0) < 0) throw_os_error(errno);
        // O_EXCL insists on a new file: if something appears under the name after the unlink, the
        // open fails rather than writing into it.
        fd = ::openat(parent.get(), name.c_str(), kWrite | O_CREAT | O_EXCL, 0666);
    }
    if (fd < 0) throw_os_error(errno);
    Fd file(fd);
    std::size_t done = 0;
    // One write may take fewer bytes than asked, so the loop continues from `done`; EINTR repeats
    // the same piece. Empty content skips the loop and leaves an empty file.
    while (done < bytes.size()) {
        ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

// The catch-all is needed because splitting the key allocates, and an exception leaving a noexcept
// function would end the program. A missing folder means there is nothing to delete, so the walk
// creates none. A link at the end is itself removed, not its target.
void remove_below(int root_fd, std::string_view key) noexcept {
    try {
        std::vector<std::string> parts = split_key(key);
        Fd parent = walk_to_parent(root_fd, parts, false);
        if (parent.get() < 0) return;
        (void)::unlinkat(parent.get(), parts.back().c_str(), 0);
    } catch (...) {
    }
}

// Each name bound here is also the label its handler passes to run_locked_on_repo, so a rename has
// to change both.
void register_git_merge_commands(lib::CommandRegistry& commands) {
    commands.bind("git_merge_remote", &git_merge_remote);
    commands.bind("git_resolve", &git_resolve);
    commands.bind("git_reset_to", &git_reset_to);
    commands.bind("git_merge_abort", &git_merge_abort);
}

}  // namespace zolvet::git
