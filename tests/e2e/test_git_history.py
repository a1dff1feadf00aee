"""History, file contents and working-tree changes of a mirror folder through
zolvet-host, against repositories made with the git CLI."""
import os
import subprocess

from git_fixtures import git, mirror_path

NOT_INSIDE = "Not a file inside the repository: "


def commit(repo, message, when, files=None, remove=()):
    for rel, data in (files or {}).items():
        p = os.path.join(repo, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
    for rel in remove:
        git("rm", "-q", rel, cwd=repo)
    git("add", "-A", cwd=repo)
    env_date = f"{when} +0200"
    os.environ["GIT_AUTHOR_DATE"] = env_date
    os.environ["GIT_COMMITTER_DATE"] = env_date
    try:
        git("commit", "-q", "--allow-empty", "-m", message, cwd=repo)
    finally:
        del os.environ["GIT_AUTHOR_DATE"], os.environ["GIT_COMMITTER_DATE"]
    return git("rev-parse", "HEAD", cwd=repo)


def new_repo(host, name="repo"):
    repo = mirror_path(host, name)
    os.makedirs(repo)
    git("init", "-q", "-b", "main", repo)
    return repo


def history(host, repo, **args):
    return host.call("git_history", {"repoPath": repo, **args})


def test_not_yet_a_repository_and_no_commits(host):
    repo = mirror_path(host, "plain")
    os.makedirs(repo)
    assert history(host, repo) == []
    # The checks run in the order of the steps: the open comes first.
    assert history(host, repo, path="/abs") == []
    assert host.call("git_changes", {"repoPath": repo}) == []
    for cmd, args in [("git_file_at_head", {"path": "a"}), ("git_file_at", {"path": "/x", "oid": "xyz"})]:
        assert host.error_of(cmd, {"repoPath": repo, **args}).startswith("Failed to open git repo: ")
    git("init", "-q", "-b", "main", repo)
    assert history(host, repo) == []
    assert host.call("git_file_at_head", {"repoPath": repo, "path": "a"}) is None
    assert host.error_of("git_history", {"repoPath": os.path.dirname(repo) + "/../x"}).startswith("git_path_refused")


def test_history_entries_renames_merges_and_filters(host):
    repo = new_repo(host)
    root = commit(repo, "Fix\n\nmore text", 1_700_000_000, {"a": "1", "docs/a.md": "d", "B.txt": "b", "a.txt": "x"})
    # A first paragraph of two lines is joined by one space.
    second = commit(repo, "line one\nline two\n\nbody", 1_700_000_060, {"a.txt": "y"})
    git("mv", "docs/a.md", "docs/c.md", cwd=repo)
    renamed = commit(repo, "rename", 1_700_000_120)
    git("checkout", "-q", "-b", "side", root, cwd=repo)
    side = commit(repo, "side", 1_700_000_100, {"side.txt": "s"})
    git("checkout", "-q", "main", cwd=repo)
    git("merge", "-q", "--no-ff", "-m", "merge side", "side", cwd=repo)
    merge = git("rev-parse", "HEAD", cwd=repo)

    entries = history(host, repo)
    assert [e["oid"] for e in entries][0] == merge
    assert {e["oid"] for e in entries} == {root, second, renamed, side, merge}
    by_oid = {e["oid"]: e for e in entries}
    first = by_oid[root]
    assert list(first) == ["oid", "parent", "time", "message", "author", "files"]
    assert first["parent"] is None and first["message"] == "Fix" and first["author"] == "T"
    assert first["files"] == [{"path": p, "kind": "added"} for p in ["B.txt", "a", "a.txt", "docs/a.md"]]
    assert by_oid[second]["message"] == "line one line two"
    assert by_oid[second]["time"] - first["time"] == 60
    assert by_oid[renamed]["files"] == [{"path": "docs/a.md", "kind": "deleted"},
                                        {"path": "docs/c.md", "kind": "added"}]
    # The merge is compared with its first parent only.
    assert by_oid[merge]["parent"] == renamed
    assert by_oid[merge]["files"] == [{"path": "side.txt", "kind": "added"}]
    # Topological: the merge before both parents; otherwise newer first.
    order = [e["oid"] for e in entries]
    assert order.index(merge) < order.index(side) and order.index(renamed) < order.index(second)
    assert order[-1] == root

    def oids(**args):
        return [e["oid"] for e in history(host, repo, **args)]
    assert oids(path="docs/c.md") == [renamed]
    assert oids(path=" docs\\a.md ") == [renamed, root]
    assert oids(path="side.txt") == [merge, side]
    for nothing in ["Docs/a.md", "docs/a.md/", "./a.txt", "docs", "missing"]:
        assert oids(path=nothing) == [], nothing
    for bad in ["", "/a", "\\a", "c:\\x", "a/../b", "a\\..\\b"]:
        assert host.error_of("git_history", {"repoPath": repo, "path": bad}) == NOT_INSIDE + bad
    # The limit counts entries after the filter; 0 is raised to 1.
    assert oids(limit=0) == [merge]
    assert oids(limit=2) == order[:2]
    assert oids(path="a.txt", limit=1) == [second]
    assert oids(limit=None, path=None) == order


def test_history_limits_on_a_long_history(host):
    repo = new_repo(host)
    stream = ["reset refs/heads/main"]
    for i in range(600):
        body = f"c{i}"
        stream += [f"commit refs/heads/main", f"committer T <t@x> {1_700_000_000 + i} +0000",
                   f"data {len(body)}", body, f"M 100644 inline f.txt", f"data {len(body)}", body, ""]
    subprocess.run(["git", "fast-import", "--quiet"], cwd=repo, input="\n".join(stream).encode(), check=True)
    git("checkout", "-q", "main", cwd=repo)
    assert len(history(host, repo)) == 100
    assert len(history(host, repo, limit=1000)) == 500
    ten = history(host, repo, limit=10)
    assert history(host, repo, limit=20)[:10] == ten
    assert ten[0]["message"] == "c599" and ten[0]["files"] == [{"path": "f.txt", "kind": "modified"}]


def test_file_contents(host):
    repo = new_repo(host)
    old = commit(repo, "one", 1_700_000_000, {"docs/a.md": "first", "pic.bin": b"\x89PNG\xff\xfe\x00ok\xc3"})
    commit(repo, "two", 1_700_000_060, {"docs/a.md": "second"})
    with open(os.path.join(repo, "only-here.txt"), "w") as f:
        f.write("w")

    def at_head(path):
        return host.call("git_file_at_head", {"repoPath": repo, "path": path})

    def at(oid, path):
        return host.call("git_file_at", {"repoPath": repo, "oid": oid, "path": path})
    assert at_head("docs/a.md") == "second"
    assert at_head(" docs\\a.md ") == "second"
    assert at_head("only-here.txt") is None and at_head("nope") is None
    assert at_head("pic.bin") == "\ufffdPNG\ufffd\ufffd\x00ok\ufffd"
    assert at(old, "docs/a.md") == "first"
    assert at(f"  {old}\n", "docs/a.md") == "first"
    assert at(old, "missing") is None
    # A folder is not a blob: libgit2's error text.
    assert "class=" in host.error_of("git_file_at_head", {"repoPath": repo, "path": "docs"})
    assert "class=" in host.error_of("git_file_at", {"repoPath": repo, "oid": old, "path": "docs"})
    for bad in ["xyz", "", "   ", "a" * 41]:
        assert host.error_of("git_file_at", {"repoPath": repo, "oid": bad, "path": "a"}) == "Not a commit id: " + bad
    # A short id is padded with zeros and then not found.
    err = host.error_of("git_file_at", {"repoPath": repo, "oid": old[:7], "path": "docs/a.md"})
    assert "class=" in err and not err.startswith("Not a commit id")
    # The path is checked before the id.
    assert host.error_of("git_file_at", {"repoPath": repo, "oid": "xyz", "path": "../a"}) == NOT_INSIDE + "../a"


def test_changes(host):
    repo = new_repo(host)
    assert host.call("git_changes", {"repoPath": repo}) == []
    commit(repo, "one", 1_700_000_000, {"README.md": "r", "a": "a", "gone.txt": "g", "staged-rm.txt": "s",
                                         "keep.txt": "k", "moved.txt": "m", ".gitignore": "*.log\n"})
    assert host.call("git_changes", {"repoPath": repo}) == []
    with open(os.path.join(repo, "keep.txt"), "w") as f:
        f.write("changed")
    os.remove(os.path.join(repo, "gone.txt"))
    git("rm", "-q", "staged-rm.txt", cwd=repo)
    git("rm", "-q", "--cached", "a", cwd=repo)  # out of the index, still in the folder
    os.makedirs(os.path.join(repo, "notes", "new"))
    for rel in ["notes/new/a.md", "debug.log"]:
        with open(os.path.join(repo, rel), "w") as f:
            f.write("n")
    with open(os.path.join(repo, "staged.txt"), "w") as f:
        f.write("1")
    git("add", "staged.txt", cwd=repo)
    with open(os.path.join(repo, "staged.txt"), "w") as f:
        f.write("2")
    git("mv", "moved.txt", "moved2.txt", cwd=repo)
    assert host.call("git_changes", {"repoPath": repo}) == [
        {"path": "a", "kind": "added"},
        {"path": "gone.txt", "kind": "deleted"},
        {"path": "keep.txt", "kind": "modified"},
        {"path": "moved.txt", "kind": "deleted"},
        {"path": "moved2.txt", "kind": "added"},
        {"path": "notes/new/a.md", "kind": "added"},
        {"path": "staged-rm.txt", "kind": "deleted"},
        {"path": "staged.txt", "kind": "added"},
    ]
    # Read-only: the config is never written.
    assert git("config", "--get", "core.symlinks", cwd=repo, check=False) in ("", "true")


def test_invalid_utf8_message_and_author_read_as_empty(host, tmp_path):
    repo = new_repo(host)
    msg = tmp_path / "msg"
    msg.write_bytes(b"bad \xff summary\n")
    with open(os.path.join(repo, "f"), "w") as f:
        f.write("x")
    git("add", "-A", cwd=repo)
    env = dict(os.environ)
    env.update({"GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@x", "GIT_COMMITTER_NAME": "T",
                "GIT_COMMITTER_EMAIL": "t@x", "HOME": "/nonexistent"})
    envb = {k.encode(): v.encode() for k, v in env.items()}
    envb[b"GIT_AUTHOR_NAME"] = b"An\xfe"
    subprocess.run(["git", "-c", "i18n.commitEncoding=ISO-8859-1", "commit", "-q", "--cleanup=verbatim", "-F", str(msg)],
                   cwd=repo, env=envb, check=True, capture_output=True)
    [entry] = history(host, repo)
    assert entry["message"] == "" and entry["author"] == ""
    assert entry["files"] == [{"path": "f", "kind": "added"}]


def test_large_file_costs_its_blob_and_its_text(start_host, tmp_path):
    """The answer is the blob's text written once: the peak above idle is at
    most 3.5 times the blob (random bytes: about 2.4 times as text)."""
    from conftest import TSAN_HOST, host_libraries
    sanitized = "libasan" in host_libraries()
    env = {}
    if sanitized:
        # Freed blocks go back at once instead of into ASan's quarantine;
        # the shadow of each live byte adds an eighth.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"
    host = start_host(env=env)
    repo = new_repo(host)
    data = os.urandom(32 << 20)
    commit(repo, "big", 1_700_000_000, {"big.bin": data})
    status = f"/proc/{host.proc.pid}/status"

    def kib(key):
        with open(status) as f:
            return next(int(line.split()[1]) for line in f if line.startswith(key))
    idle = kib("VmRSS:")
    with open(f"/proc/{host.proc.pid}/clear_refs", "w") as f:
        f.write("5")  # the peak counts from now
    # What is measured is the peak; the time only has to end on a loaded machine.
    text = host.call("git_file_at_head", {"repoPath": repo, "path": "big.bin"}, timeout=900)
    above = (kib("VmHWM:") - idle) * 1024
    assert text == data.decode("utf-8", "replace")
    if TSAN_HOST:
        return  # ThreadSanitizer shadows every block in full as it is allocated: no such bound holds
    assert above <= 3.5 * (1.125 if sanitized else 1) * len(data), above / len(data)


def test_a_filtered_history_lists_what_the_whole_history_shows_touching_the_path(host):
    # The whole history lists every commit with the files it changes against
    # its first parent, as libgit2 gives it; the history of one path must list
    # exactly those of them that change that path, however the repository
    # names parents (grafts, a shallow clone) and whatever its commits carry.
    repo = new_repo(host)
    root = commit(repo, "root", 1_700_000_000, {"f": "1", "dir/x": "1", "a[1].txt": "1", "*": "1", "o": "1"})
    b = commit(repo, "b", 1_700_000_060, {"f": "2", "a[1].txt": "2"})
    git("checkout", "-q", "-b", "side", root, cwd=repo)
    commit(repo, "side", 1_700_000_070, {"dir/x": "2", "*": "2"})
    git("checkout", "-q", "main", cwd=repo)
    git("merge", "-q", "--no-ff", "-m", "merge", "side", cwd=repo)
    git("mv", "f", "g", cwd=repo)
    commit(repo, "rename", 1_700_000_120)
    # A commit with the extra header lines signing and re-encoding add.
    tree = git("rev-parse", "HEAD^{tree}", cwd=repo)
    parent = git("rev-parse", "HEAD", cwd=repo)
    text = (f"tree {tree}\nparent {parent}\nauthor T <t@x> 1700000180 +0000\ncommitter T <t@x> 1700000180 +0000\n"
            f"encoding ISO-8859-1\nmergetag object {parent}\n type commit\n tag v1\n tagger T <t@x> 1700000180 +0000\n"
            " \n signed\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n wsBcBAABCAAQ\n -----END PGP SIGNATURE-----\n\nsigned\n")
    signed = subprocess.run(["git", "hash-object", "-t", "commit", "-w", "--stdin"], cwd=repo, input=text.encode(),
                            capture_output=True, check=True).stdout.decode().strip()
    git("update-ref", "refs/heads/main", signed, cwd=repo)
    other = commit(repo, "other", 1_700_000_240, {"o": "2"})
    last = commit(repo, "last", 1_700_000_300, {"g": "3"})
    shallow = mirror_path(host, "shallow")
    git("clone", "-q", "--depth", "3", "file://" + repo, shallow)
    paths = ["f", "g", "dir", "dir/x", "a[1].txt", "*", "o", "missing"]

    def check(where):
        whole = history(host, where, limit=500)
        for path in paths:
            touching = [e for e in whole if any(f["path"] == path for f in e["files"])]
            assert history(host, where, path=path, limit=500) == touching, (where, path)
        return whole

    check(repo)
    check(shallow)
    # The last commit grafted onto the root: against its grafted parent it
    # changes "o" and adds "g" though its own text names a parent with both.
    with open(os.path.join(repo, ".git", "info", "grafts"), "w") as grafts:
        grafts.write(f"{last} {b}\n{other} {root}\n")
    grafted = check(repo)
    assert [e["oid"] for e in grafted] == [last, b, root]
