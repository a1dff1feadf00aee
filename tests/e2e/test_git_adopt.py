"""Adopting the remote's history on a mirror and undoing it through
zolvet-host, on histories made with the git CLI."""
import os

from git_fixtures import git, git_daemon, make_bare, mirror_path  # noqa: F401
from test_git_merge import commit, make_conflicts, merge_in_progress, mirror_with_remote, push, read, write

UNCOMMITTED = "adopt_refused: the folder has changes that are not committed"
NOT_FETCHED = "adopt_refused: origin/main has not been fetched (or the remote is empty)"


def test_adopt_refusals_in_order_then_discard(host, tmp_path):
    repo, work = mirror_with_remote(host, tmp_path, {"a.txt": "a\n"})
    remote = git("rev-parse", "origin/main", cwd=repo)
    out = host.call("git_adopt_remote", {"repoPath": repo, "remote": " ", "branch": None})
    assert out == {"status": "adopted", "commit": remote, "discarded": 0}
    assert list(out) == ["status", "commit", "discarded"]

    assert host.error_of("git_adopt_remote", {"repoPath": repo, "resolutions": []}) == \
        "adopt_refused: there is no unfinished merge to resolve"
    commit(repo, {"l1.txt": "1\n"})
    commit(repo, {"l2.txt": "2\n"})
    write(repo, {"a.txt": "dirty\n"})
    # Local commits are named before the uncommitted edit.
    assert host.error_of("git_adopt_remote", {"repoPath": repo}) == \
        "adopt_refused: 2 local commit(s) are not on origin/main"
    count = int(git("rev-list", "--count", "main", "^origin/main", cwd=repo))
    out = host.call("git_adopt_remote", {"repoPath": repo, "discardLocal": True})
    assert out == {"status": "adopted", "commit": remote, "discarded": count} and count == 2
    assert read(os.path.join(repo, "a.txt")) == "a\n" and git("status", "--porcelain", cwd=repo) == ""
    assert git("reflog", "show", "--format=%gs", "main", cwd=repo).splitlines()[0] == "adopt remote"

    write(repo, {"loose.txt": "x\n"})
    assert host.error_of("git_adopt_remote", {"repoPath": repo}) == UNCOMMITTED
    assert host.error_of("git_adopt_remote", {"repoPath": repo, "remote": "up"}) == \
        "adopt_refused: up/main has not been fetched (or the remote is empty)"
    assert host.error_of("git_adopt_remote", {"repoPath": repo, "resolutions": [{"path": 1}]}).startswith(
        "invalid args `resolutions` for command")


def test_adopt_into_unborn_folder_with_files(host, tmp_path):
    bare = make_bare(tmp_path, "r", {"a.txt": "remote\n"})
    repo = mirror_path(host)
    host.call("git_init_or_open", {"repoPath": repo})
    host.call("git_set_remote", {"repoPath": repo, "name": "origin", "url": str(bare)})
    assert host.error_of("git_adopt_remote", {"repoPath": repo}) == NOT_FETCHED
    host.call("git_fetch", {"repoPath": repo})
    write(repo, {"a.txt": "mine\n", "other.txt": "kept\n"})
    assert host.error_of("git_adopt_remote", {"repoPath": repo}) == UNCOMMITTED
    out = host.call("git_adopt_remote", {"repoPath": repo, "discardLocal": True})
    assert out["status"] == "adopted" and out["discarded"] == 0
    assert read(os.path.join(repo, "a.txt")) == "remote\n" and read(os.path.join(repo, "other.txt")) == "kept\n"


def test_adopt_with_resolutions_keeps_this_devices_side(host, tmp_path):
    repo, local, remote = make_conflicts(host, tmp_path)
    host.call("git_merge_remote", {"repoPath": repo})
    assert host.error_of("git_adopt_remote", {"repoPath": repo, "resolutions": []}) == \
        "adopt_refused: 1 local commit(s) are not on origin/main"
    resolutions = [{"path": "A.txt", "side": "local"}, {"path": "A.txt", "side": "remote"},
                   ["d\\e.txt", "local"], ["b.txt", "Local"], ["gone.txt", "local"]]
    out = host.call("git_adopt_remote", {"repoPath": repo, "discardLocal": True, "resolutions": resolutions})
    assert out["status"] == "committed" and out["discarded"] == 1
    assert git("log", "-1", "--format=%s%n%P", cwd=repo).splitlines() == ["Keep this device's changes", remote]
    assert git("reflog", "show", "--format=%gs", "main", cwd=repo).splitlines()[:2] == [
        "keep this device's changes", "adopt remote"]
    assert read(os.path.join(repo, "A.txt")) == "local a\n"  # first resolution counts
    assert read(os.path.join(repo, "d/e.txt")) == "local e\n"
    assert read(os.path.join(repo, "b.txt")) == "remote b\n"  # case counts here
    assert read(os.path.join(repo, "gone.txt")) == "local g\n"
    assert not merge_in_progress(repo) and git("status", "--porcelain", cwd=repo) == ""


def test_adopt_empty_resolutions_and_discard_during_merge(host, tmp_path):
    repo, _, remote = make_conflicts(host, tmp_path)
    host.call("git_merge_remote", {"repoPath": repo})
    out = host.call("git_adopt_remote", {"repoPath": repo, "discardLocal": True, "resolutions": []})
    # Every file of this merge conflicts, so taking the remote everywhere is the remote tree.
    assert out["commit"] == remote and out["status"] == "adopted"
    assert not merge_in_progress(repo)


def test_undo_adopt(host, tmp_path):
    repo, work = mirror_with_remote(host, tmp_path, {"a.txt": "a\n", "d/b.txt": "b\n"})
    commit(repo, {"mine.txt": "m\n"})
    assert host.error_of("git_undo_adopt", {"repoPath": repo}) == \
        "undo_refused: this branch has commits the remote does not have"
    assert git("rev-parse", "--verify", "-q", "main", cwd=repo) != ""

    git("reset", "-q", "--hard", "origin/main", cwd=repo)
    git("checkout", "-q", "--detach", cwd=repo)
    commit(repo, {"detached.txt": "x\n"})
    assert host.error_of("git_undo_adopt", {"repoPath": repo}).startswith("undo_refused: ")
    git("checkout", "-q", "main", cwd=repo)

    push(work, {"newer.txt": "n\n"})
    git("fetch", "-q", cwd=repo)  # behind the remote: allowed
    assert host.call("git_undo_adopt", {"repoPath": repo, "remote": "", "branch": " "}) is None
    assert git("symbolic-ref", "HEAD", cwd=repo) == "refs/heads/main"
    assert git("rev-parse", "-q", "--verify", "refs/heads/main", cwd=repo, check=False) == ""
    assert git("ls-files", cwd=repo) == ""
    assert sorted(git("status", "--porcelain", "-uall", cwd=repo).splitlines()) == [
        "?? a.txt", "?? d/b.txt"]
    assert host.call("git_undo_adopt", {"repoPath": repo}) is None  # already unborn

    unfetched = mirror_path(host, "unfetched")
    host.call("git_init_or_open", {"repoPath": unfetched})
    assert host.error_of("git_undo_adopt", {"repoPath": unfetched}) == NOT_FETCHED


def test_adopt_counts_commits_of_another_checked_out_branch(host, tmp_path):
    repo, _ = mirror_with_remote(host, tmp_path, {"a.txt": "a\n"})
    git("checkout", "-q", "-b", "other", cwd=repo)
    commit(repo, {"o.txt": "o\n"})
    assert host.error_of("git_adopt_remote", {"repoPath": repo}) == \
        "adopt_refused: 1 local commit(s) are not on origin/main"
    out = host.call("git_adopt_remote", {"repoPath": repo, "discardLocal": True})
    assert out["discarded"] == 1 and out["status"] == "adopted"
    assert git("symbolic-ref", "HEAD", cwd=repo) == "refs/heads/main"
    assert not os.path.exists(os.path.join(repo, "o.txt"))


def test_adopt_refuses_a_branch_that_names_no_commit(host, tmp_path, git_daemon):
    """A server may advertise a blob under a branch name: nothing moves."""
    bare = make_bare(git_daemon.root, "r")
    (tmp_path / "blob.txt").write_text("not a commit\n")
    blob = git("hash-object", "-w", str(tmp_path / "blob.txt"), cwd=bare)
    (bare / "refs" / "heads" / "main").write_text(blob + "\n")
    repo = mirror_path(host)
    host.call("git_init_or_open", {"repoPath": repo})
    host.call("git_set_remote", {"repoPath": repo, "name": "origin", "url": git_daemon.url("r")})
    host.call("git_fetch", {"repoPath": repo})
    assert git("rev-parse", "origin/main", cwd=repo) == blob
    for args in [{}, {"discardLocal": True}]:
        assert host.error_of("git_adopt_remote", {"repoPath": repo, **args}) == \
            "adopt_refused: origin/main does not name a commit"
    assert git("rev-parse", "-q", "--verify", "refs/heads/main", cwd=repo, check=False) == ""
    assert git("symbolic-ref", "HEAD", cwd=repo) == "refs/heads/main"
    assert host.call("git_status", {"repoPath": repo})["headOid"] is None
    assert host.call("git_commit_all", {"repoPath": repo, "message": "still works"}) is not None
