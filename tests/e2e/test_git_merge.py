"""Merging a mirror with its remote, settling conflicts, resetting and
abandoning a merge through zolvet-host, on histories made with the git CLI
(a work clone pushes to a bare remote the mirror reads by its path)."""
import os

from git_fixtures import git, git_daemon, make_bare, mirror_path  # noqa: F401

UP_TO_DATE = {"status": "up_to_date", "conflicts": [], "commit": None}


def write(folder, files):
    for rel, data in files.items():
        p = os.path.join(folder, rel)
        if data is None:
            os.remove(p)
            continue
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(data)


def commit(folder, files, msg="change"):
    write(folder, files)
    git("add", "-A", cwd=folder)
    git("commit", "-q", "-m", msg, cwd=folder)
    return git("rev-parse", "HEAD", cwd=folder)


def read(path):
    with open(path) as f:
        return f.read()


def mirror_with_remote(host, tmp_path, files):
    bare = make_bare(tmp_path, "r", files)
    repo = mirror_path(host)
    git("clone", "-q", str(bare), repo)
    work = str(tmp_path / "work")
    git("clone", "-q", str(bare), work)
    return repo, work


def push(work, files, msg="remote change"):
    oid = commit(work, files, msg)
    git("push", "-q", "origin", "main", cwd=work)
    return oid


def merge_in_progress(repo):
    return git("rev-parse", "-q", "--verify", "MERGE_HEAD", cwd=repo, check=False) != ""


def test_up_to_date_fast_forward_and_merged(host, tmp_path):
    repo, work = mirror_with_remote(host, tmp_path, {"a.txt": "a\n"})
    out = host.call("git_merge_remote", {"repoPath": repo})
    assert out == UP_TO_DATE and list(out) == ["status", "conflicts", "commit"]
    assert host.call("git_merge_remote", {"repoPath": repo, "branch": "nope"}) == UP_TO_DATE

    remote = push(work, {"a.txt": "remote\n", "b.txt": "b\n"})
    write(repo, {"a.txt": "uncommitted edit\n"})
    out = host.call("git_merge_remote", {"repoPath": repo})
    assert out == {"status": "fast_forward", "conflicts": [], "commit": remote}
    assert read(os.path.join(repo, "a.txt")) == "remote\n"  # forced checkout
    assert git("reflog", "show", "--format=%gs", "main", cwd=repo).splitlines()[0] == "fast-forward"

    local = commit(repo, {"c.txt": "c\n"}, "local")
    remote = push(work, {"d.txt": "d\n"})
    out = host.call("git_merge_remote", {"repoPath": repo, "remote": " ", "branch": "",
                                         "authorName": "Ann", "authorEmail": "ann@example.invalid"})
    assert out["status"] == "merged" and out["conflicts"] == [] and out["commit"] == git("rev-parse", "HEAD", cwd=repo)
    assert git("log", "-1", "--format=%s%n%P%n%an", cwd=repo).splitlines() == [
        "Merge remote-tracking branch 'origin/main'", f"{local} {remote}", "Ann"]
    assert git("status", "--porcelain", cwd=repo) == "" and not merge_in_progress(repo)

    err = host.error_of("git_merge_remote", {"repoPath": repo, "remote": "missing"})
    assert "class=" in err and "missing" in err


def test_fast_forward_into_unborn_branch_over_daemon(host, git_daemon):
    make_bare(git_daemon.root, "r", {"x/y.txt": "y\n"})
    repo = mirror_path(host)
    host.call("git_init_or_open", {"repoPath": repo})
    host.call("git_set_remote", {"repoPath": repo, "name": "origin", "url": git_daemon.url("r")})
    out = host.call("git_merge_remote", {"repoPath": repo})
    assert out["status"] == "fast_forward" and out["commit"] == git("rev-parse", "origin/main", cwd=repo)
    assert git("reflog", "show", "--format=%gs", "main", cwd=repo) == "create"
    assert read(os.path.join(repo, "x", "y.txt")) == "y\n"
    host.call("git_set_remote", {"repoPath": repo, "name": "origin", "url": "git://127.0.0.1:1/none.git"})
    assert host.error_of("git_merge_remote", {"repoPath": repo}).startswith("fetch failed: ")


def make_conflicts(host, tmp_path):
    base = {"A.txt": "a\n", "b.txt": "b\n", "d/e.txt": "e\n", "u.txt": "u\n", "gone.txt": "g\n"}
    repo, work = mirror_with_remote(host, tmp_path, base)
    local = commit(repo, {k: "local " + v for k, v in base.items()}, "local")
    remote = push(work, {"A.txt": "remote a\n", "b.txt": "remote b\n", "d/e.txt": "remote e\n", "u.txt": "remote u\n",
                         "gone.txt": None})
    return repo, local, remote


def test_conflicts_then_resolve_by_side(host, tmp_path):
    repo, local, remote = make_conflicts(host, tmp_path)
    out = host.call("git_merge_remote", {"repoPath": repo})
    assert out == {"status": "conflicts", "conflicts": ["A.txt", "b.txt", "d/e.txt", "gone.txt", "u.txt"],
                   "commit": None}
    assert merge_in_progress(repo) and "<<<<<<<" in read(os.path.join(repo, "A.txt"))
    # Busy merge: a plain commit is refused, libgit2's own check refuses a second merge.
    assert host.error_of("git_commit_all", {"repoPath": repo, "message": "m"}).startswith("merge_in_progress: ")

    resolutions = [{"path": "A.txt", "side": "remote"}, {"path": "A.txt", "side": "LOCAL", "note": 1},
                   ["b.txt", "ours"], {"path": "d\\e.txt", "side": "Local"}]
    oid = host.call("git_resolve", {"repoPath": repo, "resolutions": resolutions})
    assert oid == git("rev-parse", "HEAD", cwd=repo)
    assert git("log", "-1", "--format=%s%n%P", cwd=repo).splitlines() == [
        "Resolve workspace sync conflicts", f"{local} {remote}"]
    expected = {"A.txt": "local a\n", "b.txt": "remote b\n", "d/e.txt": "local e\n", "u.txt": "remote u\n"}
    for rel, data in expected.items():
        assert git("show", f"HEAD:{rel}", cwd=repo) + "\n" == data, rel
        assert read(os.path.join(repo, rel)) == data, rel
    assert not os.path.exists(os.path.join(repo, "gone.txt"))
    assert "gone.txt" not in git("ls-tree", "-r", "--name-only", "HEAD", cwd=repo).split()
    assert git("ls-files", "-u", cwd=repo) == "" and not merge_in_progress(repo)
    assert git("status", "--porcelain", cwd=repo) == ""

    for bad in [[{"path": "a"}], [["a"]], ["a"], [{"path": 1, "side": "local"}], "x"]:
        err = host.error_of("git_resolve", {"repoPath": repo, "resolutions": bad})
        assert err.startswith("invalid args `resolutions` for command"), err


def test_resolve_without_remote_tracking_reference_has_one_parent(host, tmp_path):
    repo, local, _ = make_conflicts(host, tmp_path)
    host.call("git_merge_remote", {"repoPath": repo})
    git("update-ref", "-d", "refs/remotes/origin/main", cwd=repo)
    host.call("git_resolve", {"repoPath": repo, "resolutions": []})
    assert git("log", "-1", "--format=%P", cwd=repo) == local
    assert not merge_in_progress(repo)


def test_resolve_without_a_merge_records_both_parents(host, tmp_path):
    repo, work = mirror_with_remote(host, tmp_path, {"a.txt": "a\n"})
    head = git("rev-parse", "HEAD", cwd=repo)
    oid = host.call("git_resolve", {"repoPath": repo, "resolutions": [["a.txt", "local"]]})
    assert git("log", "-1", "--format=%P", cwd=repo) == f"{head} {head}" and oid == git("rev-parse", "HEAD", cwd=repo)
    assert git("status", "--porcelain", cwd=repo) == ""


def test_resolve_never_writes_through_links(host, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "e.txt").write_text("outside\n")
    repo, _, _ = make_conflicts(host, tmp_path)
    host.call("git_merge_remote", {"repoPath": repo})
    folder = os.path.join(repo, "d")
    os.rename(folder, folder + ".moved")
    os.symlink(outside, folder)
    err = host.error_of("git_resolve", {"repoPath": repo, "resolutions": [["d/e.txt", "local"]]})
    assert "(os error " in err
    assert (outside / "e.txt").read_text() == "outside\n" and merge_in_progress(repo)

    os.remove(folder)
    os.rename(folder + ".moved", folder)
    os.remove(os.path.join(folder, "e.txt"))
    os.symlink(outside / "e.txt", os.path.join(folder, "e.txt"))
    host.call("git_resolve", {"repoPath": repo, "resolutions": [["d/e.txt", "local"]]})
    assert (outside / "e.txt").read_text() == "outside\n"
    assert not os.path.islink(os.path.join(folder, "e.txt"))
    assert read(os.path.join(folder, "e.txt")) == "local e\n"


def test_reset_to(host, tmp_path):
    repo, work = mirror_with_remote(host, tmp_path, {"a.txt": "a\n"})
    root = git("rev-parse", "HEAD", cwd=repo)
    second = commit(repo, {"a.txt": "2\n", "n.txt": "n\n"})
    write(repo, {"a.txt": "edit\n", "untracked.txt": "u\n"})
    assert host.call("git_reset_to", {"repoPath": repo, "oid": second}) is None
    assert read(os.path.join(repo, "a.txt")) == "2\n"
    assert host.call("git_reset_to", {"repoPath": repo, "oid": root}) is None
    assert git("rev-parse", "main", cwd=repo) == root and not os.path.exists(os.path.join(repo, "n.txt"))
    assert os.path.exists(os.path.join(repo, "untracked.txt"))

    ahead = push(work, {"r.txt": "r\n"})
    git("fetch", "-q", cwd=repo)
    assert host.error_of("git_reset_to", {"repoPath": repo, "oid": ahead}) == \
        "reset_refused: that commit is not part of this folder's history"
    for bad in [f" {root}", "xyz", "", root + "0"]:
        assert host.error_of("git_reset_to", {"repoPath": repo, "oid": bad}).startswith("bad commit id: "), bad
    assert git("rev-parse", "main", cwd=repo) == root

    unborn = mirror_path(host, "unborn")
    host.call("git_init_or_open", {"repoPath": unborn})
    assert "class=" in host.error_of("git_reset_to", {"repoPath": unborn, "oid": root})


def test_merge_abort(host, tmp_path):
    repo, local, _ = make_conflicts(host, tmp_path)
    write(repo, {"A.txt": "edit\n"})
    assert host.call("git_merge_abort", {"repoPath": repo}) is None
    assert read(os.path.join(repo, "A.txt")) == "edit\n"  # clean state: nothing touched

    write(repo, {"A.txt": "local a\n"})
    host.call("git_merge_remote", {"repoPath": repo})
    write(repo, {"new.txt": "untracked\n"})
    assert host.call("git_merge_abort", {"repoPath": repo}) is None
    assert not merge_in_progress(repo) and git("ls-files", "-u", cwd=repo) == ""
    assert git("status", "--porcelain", cwd=repo) == "?? new.txt"
    assert git("rev-parse", "HEAD", cwd=repo) == local
