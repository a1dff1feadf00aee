/*
 * Moves a local branch onto the commit last fetched from a remote, or takes it back to a branch
 * without commits. Both commands read their arguments, then hand a body to run_locked_on_repo for
 * that repository. Either body finds the remote-tracking commit first and counts the commits only
 * this device has, so that refusals come before a ref changes. When adopting, conflict resolutions
 * must become a tree while the merge is still in the index, because the move that follows resets
 * the index and ends the merge. That tree then becomes one commit on top of the remote's.
 */
#include "git/adopt/adopt.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/c_text.h"
#include "core/error.h"
#include "git/work_tree.h"
#include "git/error_text.h"
#include "git/git_ptr.h"
#include "git/merge.h"
#include "git/repo_access.h"
#include "lib/dispatcher.h"
#include "lib/path_arg.h"

namespace zolvet::git {

namespace asio = boost::asio;

namespace {

using CommitPtr = std::unique_ptr<git_commit, GitDeleter<git_commit, git_commit_free>>;
using RevwalkPtr = std::unique_ptr<git_revwalk, GitDeleter<git_revwalk, git_revwalk_free>>;

// Used for two refusals: an unfinished operation in the repository, and changes in the folder.
constexpr std::string_view kUncommitted = "adopt_refused: the folder has changes that are not committed";

// ICU puts a replacement character where the bytes are not valid UTF-8, so two different paths can
// end up with the same key. Backslashes become slashes: "notes\a.md" and "notes/a.md" both give
// "notes/a.md". The key serves for matching only; index calls need the path's own bytes.
std::string key_of(const git_index_entry* entry) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(entry->path));
    std::string key;
    u.toUTF8String(key);
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

bool has_changes(git_repository* repo) { return has_local_changes(repo); }

// The lookup takes any object type and does not peel, so an annotated tag answers false even when
// it points at a commit. A missing object answers false too.
bool names_a_commit(git_repository* repo, const git_oid& id) {
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repo, &id, GIT_OBJECT_ANY) < 0) return false;
    ObjectPtr object(raw);
    return git_object_type(object.get()) == GIT_OBJECT_COMMIT;
}

// Settles every conflict of the merge's index by side (only the exact word
// "local" keeps this device's version; the first matching resolution
// counts) and writes the result as a tree without writing the index.
git_oid resolved_tree(git_repository* repo, const std::vector<ConflictResolution>& resolutions) {
    // Only a merge passes; a rebase or cherry-pick in progress is refused like a repository with
    // nothing unfinished.
    if (git_repository_state(repo) != GIT_REPOSITORY_STATE_MERGE) {
        throw Error("adopt_refused: there is no unfinished merge to resolve");
    }
    git_index* index_raw = nullptr;
    check_git(git_repository_index(&index_raw, repo));
    IndexPtr index(index_raw);
    struct Record {
        std::string key;   // the path read as UTF-8: what resolutions name
        std::string path;  // the path's own bytes: what the index goes by
        std::optional<git_index_entry> ours;
        std::optional<git_index_entry> theirs;
        std::string ours_path;
        std::string theirs_path;
    };
    // The conflicts are all collected before any is settled, because settling removes and adds
    // entries in the same index that the iterator walks.
    std::vector<Record> records;
    {
        git_index_conflict_iterator* it_raw = nullptr;
        check_git(git_index_conflict_iterator_new(&it_raw, index.get()));
        ConflictIterPtr it(it_raw);
        const git_index_entry* ancestor = nullptr;
        const git_index_entry* ours = nullptr;
        const git_index_entry* theirs = nullptr;
        int rc = 0;
        while ((rc = git_index_conflict_next(&ancestor, &ours, &theirs, it.get())) == 0) {
            // A side is null where the file does not exist there. A conflict that both sides
            // deleted or renamed away has only the ancestor to give a path.
            const git_index_entry* first = ours ? ours : theirs ? theirs : ancestor;
            if (!first) continue;
            Record r;
            r.key = key_of(first);
            r.path = first->path;
            // The entries' paths belong to the index; keep our own copies.
            if (ours) {
                r.ours = *ours;
                r.ours_path = ours->path;
            }
            if (theirs) {
                r.theirs = *theirs;
                r.theirs_path = theirs->path;
            }
            records.push_back(std::move(r));
        }
        // GIT_ITEROVER is the normal end of the walk; any other code is a real failure and must
        // not pass for a complete list.
        if (rc != GIT_ITEROVER) check_git(rc);
    }
    {
        std::vector<std::string_view> keys;
        for (const Record& r : records) keys.push_back(r.key);
        // Runs before the first index change. The predicate tells whether some resolution names a
        // key, with the same slash rule as the matching below; distinct paths can share a key, and
        // one choice could then not be told apart.
        refuse_ambiguous_choice(keys, [&](std::string_view key) {
            return std::any_of(resolutions.begin(), resolutions.end(), [&](const ConflictResolution& res) {
                std::string path = res.path;
                std::replace(path.begin(), path.end(), '\\', '/');
                return path == key;
            });
        });
    }
    for (Record& r : records) {
        // A conflict that no resolution names takes the remote's version.
        std::string side = "remote";
        for (const auto& res : resolutions) {
            std::string path = res.path;
            std::replace(path.begin(), path.end(), '\\', '/');
            if (path == r.key) {
                side = res.side;
                break;
            }
        }
        bool local = side == "local";
        std::optional<git_index_entry>& taken = local ? r.ours : r.theirs;
        const std::string& taken_path = local ? r.ours_path : r.theirs_path;
        // Takes out the path's conflict entries, by its own bytes. An index that still holds
        // conflicts cannot be written as a tree.
        check_git(git_index_remove_bypath(index.get(), git_c_str(r.path)));
        // A side without an entry means the file was deleted there, so the path stays removed. For
        // example, with a file deleted here and edited remotely, "local" leaves it out of the
        // tree.
        if (taken) {
            git_index_entry entry = *taken;
            // The copied entry still carries the index's own path pointer, whose entry has just
            // been removed, so it must point at our copy before the add.
            entry.path = taken_path.c_str();
            // Conflict entries carry stage 2 (ours) or 3 (theirs) in these flag bits; clearing
            // them gives stage 0, an ordinary settled entry.
            entry.flags &= static_cast<std::uint16_t>(~GIT_INDEX_ENTRY_STAGEMASK);
            check_git(git_index_add(index.get(), &entry));
        }
    }
    git_oid tree;
    check_git(git_index_write_tree_to(&tree, index.get(), repo));
    return tree;
}

// Everything that can refuse runs before the first move_branch_and_reset. With resolutions the
// branch moves twice: first to the remote's commit, then to the new commit made on top of it.
Json adopt_body(const std::string& repo_path, const std::optional<std::string>& remote_arg,
                const std::optional<std::string>& branch_arg, bool discard_local,
                const std::optional<std::vector<ConflictResolution>>& resolutions,
                const std::optional<std::string>& message_arg, const std::optional<std::string>& author,
                const std::optional<std::string>& email) {
    RepoPtr repo = open_repository(repo_path);
    SignaturePtr signature = default_commit_signature(author, email);
    std::string remote = non_blank_or(remote_arg, "origin");
    std::string branch = non_blank_or(branch_arg, "main");
    std::string message = non_blank_or(message_arg, "Keep this device's changes");
    git_oid remote_id = remote_tracking_oid(repo.get(), remote, branch);
    // A server may advertise any object under a branch name; nothing moves
    // unless the branch can point at a commit afterwards.
    if (!names_a_commit(repo.get(), remote_id)) {
        throw Error("adopt_refused: " + remote + "/" + branch + " does not name a commit");
    }
    // Must be counted before the branch moves, since afterwards it would be 0. With two local
    // commits the result reports 2 discarded, also when the status is "committed".
    std::uint64_t n = local_only_commits(repo.get(), branch, remote_id).size();
    // Resolutions need discard_local as well: without it an unfinished merge is refused here, and
    // without a merge resolved_tree refuses them.
    if (!discard_local) {
        if (n > 0) {
            throw Error("adopt_refused: " + std::to_string(n) + " local commit(s) are not on " + remote + "/" + branch);
        }
        if (git_repository_state(repo.get()) != GIT_REPOSITORY_STATE_NONE) throw Error(std::string(kUncommitted));
        if (has_changes(repo.get())) throw Error(std::string(kUncommitted));
    }
    std::optional<git_oid> tree_id;
    // Has to come before the move, which resets the index holding the conflicts and clears the
    // merge state.
    if (resolutions) tree_id = resolved_tree(repo.get(), *resolutions);
    move_branch_and_reset(repo.get(), branch, remote_id, "adopt remote");
    git_commit* raw = nullptr;
    check_git(git_commit_lookup(&raw, repo.get(), &remote_id));
    CommitPtr remote_commit(raw);
    // When the resolved tree equals the remote's there is nothing of this device to keep, so no
    // empty commit is made.
    if (!tree_id || git_oid_equal(&*tree_id, git_commit_tree_id(remote_commit.get()))) {
        return adopt_result_json({"adopted", oid_text(remote_id), n});
    }
    git_tree* tree_raw = nullptr;
    check_git(git_tree_lookup(&tree_raw, repo.get(), &*tree_id));
    TreePtr tree(tree_raw);
    const git_commit* parents[] = {remote_commit.get()};
    git_oid commit_id;
    // The null ref name creates the commit object without moving a branch; the call below does
    // that. Its only parent is the remote's commit, so the old local commits do not enter the
    // history.
    check_git(git_commit_create(&commit_id, repo.get(), nullptr, signature.get(), signature.get(), nullptr,
                                git_c_str(message), tree.get(), 1, parents));
    move_branch_and_reset(repo.get(), branch, commit_id, "keep this device's changes");
    return adopt_result_json({"committed", oid_text(commit_id), n});
}

// Deletes the branch and empties the index but leaves the files in the work tree alone. A second
// run passes too: with no branch and no commit under HEAD, local_only_commits is empty and the
// lookup below finds nothing to delete.
Json undo_body(const std::string& repo_path, const std::optional<std::string>& remote_arg,
               const std::optional<std::string>& branch_arg) {
    git_repository* repo_raw = nullptr;
    if (int rc = git_repository_open(&repo_raw, git_c_str(repo_path)); rc < 0) {
        throw Error("Failed to open git repo: " + git_error_text(rc));
    }
    RepoPtr repo(repo_raw);
    std::string remote = non_blank_or(remote_arg, "origin");
    std::string branch = non_blank_or(branch_arg, "main");
    git_oid remote_id = remote_tracking_oid(repo.get(), remote, branch);
    // Deleting the branch is acceptable only because the remote-tracking ref still reaches all its
    // commits.
    if (!local_only_commits(repo.get(), branch, remote_id).empty()) {
        throw Error("undo_refused: this branch has commits the remote does not have");
    }
    std::string ref_name = "refs/heads/" + branch;
    git_reference* ref_raw = nullptr;
    if (git_reference_lookup(&ref_raw, repo.get(), git_c_str(ref_name)) == 0) {
        ReferencePtr ref(ref_raw);
        check_git(git_reference_delete(ref.get()));
    }
    // The branch no longer exists, so HEAD now names an unborn branch and the next commit there
    // will have no parent.
    check_git(git_repository_set_head(repo.get(), git_c_str(ref_name)));
    git_index* index_raw = nullptr;
    check_git(git_repository_index(&index_raw, repo.get()));
    IndexPtr index(index_raw);
    // Clearing changes the index in memory only; the write puts it on disk. The files then count
    // as untracked.
    check_git(git_index_clear(index.get()));
    check_git(git_index_write(index.get()));
    check_git(git_repository_state_cleanup(repo.get()));
    return Json(nullptr);
}

// A missing discardLocal means false, the mode that refuses instead of dropping work. The body
// captures copies of the arguments, so it does not depend on the invocation.
asio::awaitable<Json> git_adopt_remote(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    auto remote = in.opt<std::string>("remote");
    auto branch = in.opt<std::string>("branch");
    bool discard = in.opt<bool>("discardLocal").value_or(false);
    auto resolutions = in.opt<std::vector<ConflictResolution>>("resolutions");
    auto message = in.opt<std::string>("message");
    auto author = in.opt<std::string>("authorName");
    auto email = in.opt<std::string>("authorEmail");
    auto body = [repo, remote, branch, discard, resolutions, message, author, email] {
        return adopt_body(repo, remote, branch, discard, resolutions, message, author, email);
    };
    Json out = co_await run_locked_on_repo(in.app(), "git_adopt_remote", repo, std::move(body));
    co_return out;
}

asio::awaitable<Json> git_undo_adopt(lib::Invocation& in) {
    std::string repo = in.arg<lib::LocalPath>("repoPath");
    auto remote = in.opt<std::string>("remote");
    auto branch = in.opt<std::string>("branch");
    auto body = [repo, remote, branch] { return undo_body(repo, remote, branch); };
    Json out = co_await run_locked_on_repo(in.app(), "git_undo_adopt", repo, std::move(body));
    co_return out;
}

}  // namespace

Json adopt_result_json(const AdoptResult& result) {
    Json out = Json::object();
    out["status"] = result.status;
    out["commit"] = result.commit;
    out["discarded"] = result.discarded;
    return out;
}

// Reads only the ref that an earlier fetch left behind and does not contact the remote.
git_oid remote_tracking_oid(git_repository* repo, const std::string& remote, const std::string& branch) {
    std::string name = "refs/remotes/" + remote + "/" + branch;
    git_oid id;
    const char* c_name = c_text_or_null(name);
    if (!c_name || git_reference_name_to_id(&id, repo, c_name) < 0) {
        throw Error("adopt_refused: " + remote + "/" + branch + " has not been fetched (or the remote is empty)");
    }
    return id;
}

// Walks from the branch and from HEAD and hides all that the remote commit reaches. With the
// remote at R and the branch at R-A-B, the result holds A and B. A missing branch and an unborn
// HEAD give an empty list, not an error.
std::vector<git_oid> local_only_commits(git_repository* repo, const std::string& branch, const git_oid& remote) {
    std::vector<git_oid> starts;
    std::string ref_name = "refs/heads/" + branch;
    git_oid id;
    const char* c_ref = c_text_or_null(ref_name);
    if (c_ref && git_reference_name_to_id(&id, repo, c_ref) == 0) {
        starts.push_back(id);
    }
    git_reference* head_raw = nullptr;
    if (git_repository_head(&head_raw, repo) == 0) {
        ReferencePtr head(head_raw);
        const git_oid* target = git_reference_target(head.get());
        // HEAD counts separately when detached or on another branch; when it is at the branch's
        // commit, one start is enough.
        if (target && (starts.empty() || !git_oid_equal(target, &starts.front()))) starts.push_back(*target);
    }
    std::vector<git_oid> out;
    if (starts.empty()) return out;
    git_revwalk* walk_raw = nullptr;
    check_git(git_revwalk_new(&walk_raw, repo));
    RevwalkPtr walk(walk_raw);
    for (const git_oid& start : starts) check_git(git_revwalk_push(walk.get(), &start));
    check_git(git_revwalk_hide(walk.get(), &remote));
    git_oid next;
    int rc = 0;
    while ((rc = git_revwalk_next(&next, walk.get())) == 0) out.push_back(next);
    if (rc != GIT_ITEROVER) check_git(rc);
    return out;
}

// The order matters: HEAD is attached to the branch before the reset, so the reset does not act on
// whatever was checked out before. The 1 passed to git_reference_create lets it overwrite an
// existing branch, even when the move is no fast-forward.
void move_branch_and_reset(git_repository* repo, const std::string& branch, const git_oid& commit,
                           const char* reflog_message) {
    std::string ref_name = "refs/heads/" + branch;
    git_reference* ref_raw = nullptr;
    check_git(git_reference_create(&ref_raw, repo, git_c_str(ref_name), &commit, 1, reflog_message));
    ReferencePtr ref(ref_raw);
    check_git(git_repository_set_head(repo, git_c_str(ref_name)));
    git_commit* raw = nullptr;
    check_git(git_commit_lookup(&raw, repo, &commit));
    CommitPtr target(raw);
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
    check_git(reset_hard(repo, target.get(), checkout));
    // A merge state left behind would make adopt_body refuse the next adopt without discard_local.
    check_git(git_repository_state_cleanup(repo));
}

void register_git_adopt_commands(lib::CommandRegistry& commands) {
    commands.bind("git_adopt_remote", &git_adopt_remote);
    commands.bind("git_undo_adopt", &git_undo_adopt);
}

}  // namespace zolvet::git
