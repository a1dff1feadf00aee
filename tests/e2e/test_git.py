"""The git commands on mirror folders through zolvet-host, against git
daemon on 127.0.0.1 and the git CLI."""
import os
import socket
import stat
import threading
import time

import pytest

from conftest import HostError
from git_fixtures import git, git_daemon, make_bare, mirror_path  # noqa: F401

REFUSED = "git_path_refused: git only works on Zolvet's own repository folders (workspace and scope mirrors)"
EMPTY_STATUS = {"initialized": False, "hasRemote": False, "hasLocalChanges": False, "ahead": 0, "behind": 0,
                "headOid": None, "remoteOid": None}


def test_guard_refuses_other_folders(host, tmp_path):
    outside = str(tmp_path / "elsewhere")
    for cmd, args in [("git_init_or_open", {}), ("git_status", {}), ("git_commit_all", {"message": "m"}),
                      ("git_clone", {"url": "git://127.0.0.1:1/x.git"}), ("git_set_remote", {"name": "", "url": "u"}),
                      ("git_fetch", {}), ("git_push", {}), ("git_remove_remote", {"name": ""})]:
        assert host.error_of(cmd, {"repoPath": outside, **args}) == REFUSED, cmd
    assert not os.path.exists(outside)
    assert host.error_of("git_status", {"repoPath": mirror_path(host, "../x")}).startswith("git_path_refused")


def test_init_status_commit_and_remotes(host):
    repo = mirror_path(host)
    assert host.call("git_status", {"repoPath": repo}) == EMPTY_STATUS
    assert host.call("git_init_or_open", {"repoPath": repo, "branch": None}) is None
    assert stat.S_IMODE(os.stat(repo).st_mode) == 0o700
    assert git("symbolic-ref", "HEAD", cwd=repo) == "refs/heads/main"
    assert git("config", "core.symlinks", cwd=repo) == "false"
    st = host.call("git_status", {"repoPath": repo})
    assert list(st) == list(EMPTY_STATUS)
    assert st == {**EMPTY_STATUS, "initialized": True}
    # Status only reads: it never writes core.symlinks back.
    git("config", "core.symlinks", "true", cwd=repo)
    host.call("git_status", {"repoPath": repo})
    assert git("config", "core.symlinks", cwd=repo) == "true"
    # Opened again, never initialised again: the config we add survives.
    git("config", "zolvet.mark", "1", cwd=repo)
    host.call("git_init_or_open", {"repoPath": repo, "branch": "dev"})
    assert git("config", "zolvet.mark", cwd=repo) == "1"
    assert git("symbolic-ref", "HEAD", cwd=repo) == "refs/heads/dev"

    first = host.call("git_commit_all", {"repoPath": repo, "message": "empty"})
    assert len(first) == 40 and first == first.lower()
    assert git("rev-parse", "HEAD", cwd=repo) == first
    assert git("log", "-1", "--format=%an <%ae>", cwd=repo) == "Zolvet <no-reply@zolvet.invalid>"
    with open(os.path.join(repo, "a.txt"), "w") as f:
        f.write("a")
    assert host.call("git_status", {"repoPath": repo})["hasLocalChanges"] is True
    second = host.call("git_commit_all", {"repoPath": repo, "message": "add a\n", "authorName": "Ann",
                                          "authorEmail": "ann@example.invalid"})
    assert git("log", "-1", "--format=%s|%an|%ae|%P", cwd=repo) == f"add a|Ann|ann@example.invalid|{first}"
    assert host.call("git_commit_all", {"repoPath": repo, "message": "again"}) is None
    os.remove(os.path.join(repo, "a.txt"))
    third = host.call("git_commit_all", {"repoPath": repo, "message": "rm"})
    assert git("ls-tree", "-r", "--name-only", third, cwd=repo) == ""
    assert git("rev-parse", "HEAD~1", cwd=repo) == second

    # Remotes: created, replaced, refused, removed.
    host.call("git_set_remote", {"repoPath": repo, "name": "  ", "url": "git://127.0.0.1:1/a.git"})
    host.call("git_set_remote", {"repoPath": repo, "name": "origin", "url": "git://127.0.0.1:1/b.git"})
    assert git("remote", "-v", cwd=repo).splitlines()[0].split()[:2] == ["origin", "git://127.0.0.1:1/b.git"]
    assert git("config", "remote.origin.fetch", cwd=repo) == "+refs/heads/*:refs/remotes/origin/*"
    err = host.error_of("git_set_remote", {"repoPath": repo, "name": "up", "url": ""})
    assert "class=" in err
    err = host.error_of("git_set_remote", {"repoPath": repo, "name": " origin ", "url": "x"})
    assert "class=Config (7)" in err
    assert git("remote", cwd=repo) == "origin"
    st = host.call("git_status", {"repoPath": repo})
    assert st["hasRemote"] is True and st["remoteOid"] is None and st["headOid"] == third
    assert host.call("git_remove_remote", {"repoPath": repo, "name": "nothing"}) is None
    assert host.call("git_remove_remote", {"repoPath": repo, "name": ""}) is None
    assert git("remote", cwd=repo) == ""
    # libgit2 is dropped at exit without leaving any thread's state behind.
    assert host.close() == 0, host.proc.stderr.read()[-2000:]


def test_commit_refused_during_merge(host):
    repo = mirror_path(host)
    host.call("git_init_or_open", {"repoPath": repo})
    host.call("git_commit_all", {"repoPath": repo, "message": "one"})
    head = git("rev-parse", "HEAD", cwd=repo)
    with open(os.path.join(repo, ".git", "MERGE_HEAD"), "w") as f:
        f.write(head + "\n")
    with open(os.path.join(repo, "new.txt"), "w") as f:
        f.write("x")
    assert host.error_of("git_commit_all", {"repoPath": repo, "message": "m"}) == \
        "merge_in_progress: finish or cancel the merge first"
    assert git("ls-files", cwd=repo) == ""


def test_fetch_push_and_status_against_git_daemon(host, git_daemon, tmp_path):
    make_bare(git_daemon.root, "r", {"base.txt": "base"})
    repo = mirror_path(host)
    assert host.call("git_clone", {"repoPath": repo, "url": git_daemon.url("r")}) == "main"
    assert stat.S_IMODE(os.stat(repo).st_mode) == 0o700
    assert git("config", "core.symlinks", cwd=repo) == "false"
    # Unknown remote: refused before credentials or the network.
    err = host.error_of("git_fetch", {"repoPath": repo, "remote": "nope", "vaultItemId": "team:t:i"})
    assert "class=Config (7)" in err and "code=NotFound (-3)" in err
    assert host.call("git_fetch", {"repoPath": repo}) is None

    # One commit on each side: 1 ahead, 1 behind; the push is refused as diverged.
    other = tmp_path / "other"
    git("clone", "-q", git_daemon.url("r"), str(other))
    (other / "theirs.txt").write_text("t")
    git("add", "-A", cwd=other)
    git("commit", "-q", "-m", "theirs", cwd=other)
    git("push", "-q", "origin", "main", cwd=other)
    remote_tip = git("rev-parse", "HEAD", cwd=other)
    with open(os.path.join(repo, "ours.txt"), "w") as f:
        f.write("o")
    ours = host.call("git_commit_all", {"repoPath": repo, "message": "ours"})
    assert host.call("git_fetch", {"repoPath": repo, "remote": " ", "branch": ""}) is None
    st = host.call("git_status", {"repoPath": repo})
    assert (st["ahead"], st["behind"], st["headOid"], st["remoteOid"]) == (1, 1, ours, remote_tip)
    out = host.call("git_push", {"repoPath": repo})
    assert out["status"] == "diverged" and out["message"]
    assert git("rev-parse", "main", cwd=git_daemon.root / "r.git") == remote_tip

    # A fast-forward is taken; a branch that does not exist is an error, not a divergence.
    git("reset", "-q", "--hard", "origin/main", cwd=repo)
    with open(os.path.join(repo, "more.txt"), "w") as f:
        f.write("m")
    tip = host.call("git_commit_all", {"repoPath": repo, "message": "more"})
    assert host.call("git_push", {"repoPath": repo, "remote": "", "branch": "  "}) == {"status": "ok", "message": None}
    assert git("rev-parse", "main", cwd=git_daemon.root / "r.git") == tip
    assert host.call("git_push", {"repoPath": repo}) == {"status": "ok", "message": None}
    err = host.error_of("git_push", {"repoPath": repo, "branch": "nosuch"})
    assert err.startswith("push failed: ") and "nosuch" in err


def test_clone_destinations(host, git_daemon):
    make_bare(git_daemon.root, "empty")
    make_bare(git_daemon.root, "linked", {"target.txt": "t", "link": ("link", "/etc/passwd")}, branch="master")
    # An empty remote answers "main"; a missing folder is made.
    repo = mirror_path(host, "a")
    assert host.call("git_clone", {"repoPath": repo, "url": git_daemon.url("empty")}) == "main"
    # An existing empty folder is replaced; a link arrives as a plain file.
    repo = mirror_path(host, "b")
    os.makedirs(repo)
    assert host.call("git_clone", {"repoPath": repo, "url": git_daemon.url("linked")}) == "master"
    link = os.path.join(repo, "link")
    assert not os.path.islink(link) and open(link).read() == "/etc/passwd"
    assert git("status", "--porcelain", cwd=repo) == ""
    # A folder with a file is refused and kept.
    repo = mirror_path(host, "c")
    os.makedirs(repo)
    with open(os.path.join(repo, "keep"), "w") as f:
        f.write("k")
    assert host.error_of("git_clone", {"repoPath": repo, "url": git_daemon.url("linked")}) == \
        "Destination folder already exists and is not empty"
    assert os.listdir(repo) == ["keep"]
    # A failed clone leaves no folder it made.
    repo = mirror_path(host, "d")
    err = host.error_of("git_clone", {"repoPath": repo, "url": git_daemon.url("missing")})
    assert err.startswith("clone failed: ")
    assert not os.path.exists(repo)


def test_team_item_refused_before_the_vault(host, git_daemon):
    make_bare(git_daemon.root, "r", {"a": "a"})
    repo = mirror_path(host)
    assert host.error_of("git_clone", {"repoPath": repo, "url": git_daemon.url("r"), "vaultItemId": "team:x:y"}) == \
        "team Vault items cannot be used for git yet — use an item in your own Vault"


def test_stalling_peer_costs_one_bounded_call(host, tmp_path):
    """A peer that accepts and never speaks holds one pool thread, not the
    host: other git commands and other folders keep answering, and the call
    itself fails once the peer has been silent for a minute."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    port = srv.getsockname()[1]
    held = []
    reached = threading.Event()

    def accept():
        conn, _ = srv.accept()
        held.append(conn)
        reached.set()

    threading.Thread(target=accept, daemon=True).start()
    stalled = host.send("git_clone", {"repoPath": mirror_path(host, "s"), "url": f"git://127.0.0.1:{port}/x.git"})
    assert reached.wait(30)
    other = mirror_path(host, "o")
    host.call("git_init_or_open", {"repoPath": other}, timeout=30)
    assert host.call("git_status", {"repoPath": other}, timeout=30)["initialized"] is True
    assert not host.answered(stalled)
    msg = host.answer(stalled, timeout=180)
    assert msg["err"].startswith("clone failed: ") and "timed out" in msg["err"], msg
    held[0].close()
    srv.close()


def test_garbage_peer_and_exit_during_a_stall(host):
    """A peer answering garbage fails the clone at once; a peer that stalls
    does not keep the host from ending."""
    garbage = socket.socket()
    garbage.bind(("127.0.0.1", 0))
    garbage.listen(8)
    stall = socket.socket()
    stall.bind(("127.0.0.1", 0))
    stall.listen(8)

    def serve_garbage():
        try:
            while True:
                conn, _ = garbage.accept()
                conn.recv(4096)
                conn.sendall(b"zzzz\xff\xfe garbage that is no pkt-line\n" * 100)
                conn.close()
        except OSError:
            pass

    reached = threading.Event()
    held = []

    def hold():
        conn, _ = stall.accept()
        held.append(conn)
        reached.set()

    threading.Thread(target=serve_garbage, daemon=True).start()
    threading.Thread(target=hold, daemon=True).start()
    err = host.error_of("git_clone", {"repoPath": mirror_path(host, "g"),
                                      "url": f"git://127.0.0.1:{garbage.getsockname()[1]}/x.git"}, timeout=30)
    assert err.startswith("clone failed: ")
    host.send("git_clone", {"repoPath": mirror_path(host, "s"), "url": f"git://127.0.0.1:{stall.getsockname()[1]}/x.git"})
    assert reached.wait(30)
    started = time.monotonic()
    host.proc.stdin.close()
    host.proc.wait(15)
    assert time.monotonic() - started < 10
    garbage.close()
    stall.close()


def _pkt(text: bytes) -> bytes:
    return b"%04x" % (len(text) + 4) + text


def test_clone_ended_by_a_kill_is_cloned_again(start_host, tmp_path, git_daemon):
    """A git:// peer that advertises its refs and then stalls; the host is
    killed while the clone waits, as a crash would end it."""
    make_bare(git_daemon.root, "r", {"a.txt": "a"})
    tip = git("rev-parse", "main", cwd=git_daemon.root / "r.git")
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    held = []
    wanted = threading.Event()

    def serve():
        conn, _ = srv.accept()
        held.append(conn)
        conn.recv(4096)  # the request line
        conn.sendall(_pkt(tip.encode() + b" HEAD\0multi_ack side-band-64k ofs-delta\n") +
                     _pkt(tip.encode() + b" refs/heads/main\n") + b"0000")
        while b"want" not in conn.recv(65536):
            pass
        wanted.set()

    threading.Thread(target=serve, daemon=True).start()
    host = start_host()
    repo = mirror_path(host)
    host.send("git_clone", {"repoPath": repo, "url": f"git://127.0.0.1:{srv.getsockname()[1]}/r.git"})
    assert wanted.wait(30)
    host.proc.kill()
    host.proc.wait(10)
    assert os.listdir(repo) == [".git"]
    host = start_host()
    assert host.call("git_status", {"repoPath": repo})["headOid"] is None
    assert host.call("git_clone", {"repoPath": repo, "url": git_daemon.url("r")}) == "main"
    assert git("rev-parse", "HEAD", cwd=repo) == tip and os.path.exists(os.path.join(repo, "a.txt"))
    for conn in held:
        conn.close()
    srv.close()

    # Anything else than a lone `.git` without references keeps the refusal.
    def with_refs(path):
        git("init", "-q", "-b", "main", path)
        git("commit", "-q", "--allow-empty", "-m", "m", cwd=path)

    def linked(path):
        os.makedirs(path)
        os.makedirs(str(tmp_path / "elsewhere" / ".git"))
        git("init", "-q", "--bare", str(tmp_path / "elsewhere" / ".git"))
        os.symlink(tmp_path / "elsewhere" / ".git", os.path.join(path, ".git"))

    def with_file(path):
        git("init", "-q", "-b", "main", path)
        with open(os.path.join(path, "keep"), "w") as f:
            f.write("k")

    for name, make in [("refs", with_refs), ("link", linked), ("file", with_file)]:
        path = mirror_path(host, name)
        make(path)
        before = sorted(os.listdir(path))
        assert host.error_of("git_clone", {"repoPath": path, "url": git_daemon.url("r")}) == \
            "Destination folder already exists and is not empty", name
        assert sorted(os.listdir(path)) == before
    assert os.path.isdir(tmp_path / "elsewhere" / ".git" / "objects")


def _index_mtime(repo, path):
    out = git("ls-files", "--debug", "--", path, cwd=repo)
    return next(line.split()[1] for line in out.splitlines() if line.strip().startswith("mtime:"))


def test_status_refreshes_the_index_stat_data(host, git_daemon):
    make_bare(git_daemon.root, "r", {"a.txt": "a", "d/b.txt": "b"})
    repo = mirror_path(host)
    host.call("git_clone", {"repoPath": repo, "url": git_daemon.url("r")})
    # Same content, new times: as a copy or a restore leaves the files.
    for rel in ("a.txt", "d/b.txt"):
        os.utime(os.path.join(repo, rel), (1_000_000_000, 1_000_000_000))
    assert host.call("git_status", {"repoPath": repo})["hasLocalChanges"] is False
    assert _index_mtime(repo, "a.txt") == "1000000000:0"
    for rel in ("a.txt", "d/b.txt"):
        os.utime(os.path.join(repo, rel), (1_100_000_000, 1_100_000_000))
    assert host.call("git_changes", {"repoPath": repo}) == []
    assert _index_mtime(repo, "d/b.txt") == "1100000000:0"
    # Another program holds the index: the status is taken without the refresh.
    lock = os.path.join(repo, ".git", "index.lock")
    with open(lock, "w") as f:
        f.write("held")
    os.utime(os.path.join(repo, "a.txt"), (1_200_000_000, 1_200_000_000))
    assert host.call("git_status", {"repoPath": repo})["hasLocalChanges"] is False
    assert host.call("git_changes", {"repoPath": repo}) == []
    assert _index_mtime(repo, "a.txt") == "1100000000:0"
    assert open(lock).read() == "held"
    os.remove(lock)
    with open(os.path.join(repo, "a.txt"), "w") as f:
        f.write("changed")
    assert host.call("git_changes", {"repoPath": repo}) == [{"path": "a.txt", "kind": "modified"}]
