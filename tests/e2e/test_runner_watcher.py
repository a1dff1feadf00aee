"""The workspace file watcher through zolvet-host: events for every change
below the watched folder, root switches, renames and the top-level .git."""
import os
import signal
import subprocess
import threading
import time

import pytest


def changed(host, rel, timeout=30):
    return host.wait_event("workspace-file-changed", lambda p: p["relativePath"] == rel, timeout)["payload"]


def settle(host, root):
    name = f"settle-{time.monotonic_ns()}"
    (root / name).write_text("")
    changed(host, name)
    with host._cv:
        host._events.clear()


@pytest.fixture
def ws(tmp_path):
    root = tmp_path / "ws"
    root.mkdir()
    return root


def test_payloads_and_git_filter(host, ws):
    (ws / ".git").mkdir()
    (ws / "sub" / ".git").mkdir(parents=True)
    assert host.call("start_workspace_watcher", {"rootPath": str(ws) + "/"}) is None
    (ws / ".git" / "HEAD").write_text("x")
    (ws / ".github").mkdir()
    (ws / ".gitignore").write_text("x")
    (ws / "sub" / ".git" / "HEAD").write_text("x")
    assert changed(host, ".github") == {"path": str(ws) + "/.github", "relativePath": ".github"}
    changed(host, ".gitignore")
    changed(host, "sub/.git/HEAD")
    os.utime(ws)
    assert changed(host, "") == {"path": str(ws) + "/", "relativePath": ""}
    settle(host, ws)
    assert not [e for e in host.events("workspace-file-changed") if e["payload"]["relativePath"].startswith(".git/")]


def test_git_in_a_watched_folder(host, ws):
    subprocess.run(["git", "init", "-q", str(ws)], check=True)
    host.call("start_workspace_watcher", {"rootPath": str(ws)})
    (ws / "a.txt").write_text("a")
    subprocess.run(["git", "-C", str(ws), "add", "a.txt"], check=True)
    changed(host, "a.txt")
    settle(host, ws)
    rels = [e["payload"]["relativePath"] for e in host.events("workspace-file-changed")]
    assert not [r for r in rels if r == ".git" or r.startswith(".git/")]


def test_new_folders_and_renames(host, ws):
    host.call("start_workspace_watcher", {"rootPath": str(ws)})
    # Made at once, before the watch on "a" can exist: the scan reports it.
    os.makedirs(ws / "a" / "b" / "c")
    (ws / "a" / "b" / "c" / "f.txt").write_text("x")
    changed(host, "a/b/c/f.txt")
    os.rename(ws / "a", ws / "z")
    changed(host, "z")
    (ws / "z" / "b" / "c" / "g.txt").write_text("x")
    assert changed(host, "z/b/c/g.txt")["path"] == str(ws / "z" / "b" / "c" / "g.txt")
    os.rename(ws / "z" / "b" / "c" / "g.txt", ws / "z" / "h.txt")
    changed(host, "z/b/c/g.txt")
    changed(host, "z/h.txt")


def test_switching_roots_and_stopping(host, tmp_path, ws):
    other = tmp_path / "other"
    other.mkdir()
    host.call("start_workspace_watcher", {"rootPath": str(ws)})
    host.call("start_workspace_watcher", {"rootPath": str(ws)})
    (ws / "once").write_text("")
    changed(host, "once")
    settle(host, ws)
    assert not [e for e in host.events("workspace-file-changed") if e["payload"]["relativePath"] == "once"]
    (tmp_path / "file").write_text("")
    for bad in (str(tmp_path / "file"), str(tmp_path / "missing")):
        assert host.error_of("start_workspace_watcher", {"rootPath": bad}) == "Path is not a directory: " + bad
    (ws / "still").write_text("")
    changed(host, "still")
    host.call("start_workspace_watcher", {"rootPath": str(other)})
    (ws / "old").write_text("")
    (other / "new").write_text("")
    changed(host, "new")
    settle(host, other)
    assert host.call("stop_workspace_watcher") is None
    assert host.call("stop_workspace_watcher") is None
    (other / "after").write_text("")
    host.call("start_workspace_watcher", {"rootPath": str(ws)})
    (ws / "back").write_text("")
    changed(host, "back")
    rels = [e["payload"]["relativePath"] for e in host.events("workspace-file-changed")]
    assert "old" not in rels and "after" not in rels


def test_a_linked_root_is_followed_but_links_below_it_are_not(host, tmp_path, ws):
    (ws / "sub").mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    (ws / "out").symlink_to(outside)
    link = tmp_path / "link"
    link.symlink_to(ws)
    host.call("start_workspace_watcher", {"rootPath": str(link)})
    (ws / "sub" / "x").write_text("")
    assert changed(host, "sub/x")["path"] == str(link / "sub" / "x")
    (outside / "y").write_text("")
    settle(host, ws)
    assert not [e for e in host.events("workspace-file-changed") if "y" in e["payload"]["relativePath"]]


def test_watch_limit_fails_cleanly(start_host, ws):
    # Each watch counts against the user's limit; a tree larger than what is
    # left cannot be watched, and the watches already added are removed.
    try:
        limit = int(open("/proc/sys/fs/inotify/max_user_watches").read())
    except OSError:
        pytest.skip("no inotify limit to read")
    if limit > 20000:
        pytest.skip("watch limit too large to exhaust here")
    for i in range(limit + 1):
        (ws / f"d{i}").mkdir()
    host = start_host()
    err = host.error_of("start_workspace_watcher", {"rootPath": str(ws)})
    assert err.startswith("Failed to watch directory: " + str(ws) + "/d")


def test_queue_overflow_reports_the_root_once_and_watches_new_folders(host, ws):
    limit = int(open("/proc/sys/fs/inotify/max_queued_events").read())
    if limit > 100_000:
        pytest.skip("event queue too long to overflow here")
    host.call("start_workspace_watcher", {"rootPath": str(ws)})
    bulk = ws / "bulk"
    bulk.mkdir()
    changed(host, "bulk")
    (bulk / "first").write_text("")
    changed(host, "bulk/first")
    os.kill(host.proc.pid, signal.SIGSTOP)  # the host reads nothing while stopped
    try:
        for i in range(limit + 10):
            fd = os.open(bulk / f"f{i}", os.O_CREAT | os.O_WRONLY, 0o644)
            os.close(fd)
        os.makedirs(ws / "late" / "deeper")  # made after the queue overflowed
    finally:
        os.kill(host.proc.pid, signal.SIGCONT)
    assert changed(host, "", timeout=120)["path"] == str(ws)
    (ws / "late" / "deeper" / "x").write_text("")
    changed(host, "late/deeper/x", timeout=60)
    settle(host, ws)
    assert [e for e in host.events("workspace-file-changed") if e["payload"]["relativePath"] == ""] == []


def test_a_stalled_reader_holds_changes_back_and_gets_the_last_one(tmp_path, ws):
    """A file changed a byte at a time while nobody reads the host's output:
    the host stops reading changes instead of keeping each one, and once the
    reader goes on, the last change reaches it (by its path, or as the whole
    tree when the kernel's queue ran over meanwhile)."""
    import json
    import select
    from conftest import HOST
    # Deep folders of long names: each change is a long event.
    deep = ws.joinpath(*[f"d{i}" + "x" * 240 for i in range(12)])
    deep.mkdir(parents=True)
    rel = str(deep.relative_to(ws))
    # Freed blocks go back at once instead of into ASan's quarantine.
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "d"),
               XDG_CONFIG_HOME=str(tmp_path / "c"), XDG_CACHE_HOME=str(tmp_path / "k"),
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
    proc = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)

    def rss_kib():
        with open(f"/proc/{proc.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    def read_until(*marks, timeout=120):
        seen = b""
        deadline = time.monotonic() + timeout
        while not any(mark in seen for mark in marks):
            assert select.select([proc.stdout], [], [], max(0, deadline - time.monotonic()))[0], f"none of {marks!r}"
            piece = proc.stdout.read1(1 << 20)
            assert piece, "the host ended"
            seen = seen[-200:] + piece

    try:
        proc.stdin.write(json.dumps({"id": 1, "cmd": "start_workspace_watcher",
                                     "args": {"rootPath": str(ws)}}).encode() + b"\n")
        proc.stdin.flush()
        read_until(b'{"id":1,')
        before = rss_kib()
        # Nobody reads from here on. Each append is two changes (written,
        # closed), so the kernel folds none of them into the one before.
        grows = str(deep / "grows.txt")
        for _ in range(100_000):
            fd = os.open(grows, os.O_CREAT | os.O_WRONLY | os.O_APPEND, 0o644)
            os.write(fd, b"x")
            os.close(fd)
        (deep / "last.txt").write_text("the last change")
        # Until the host has come to rest (it may still be taking changes in).
        last, still, deadline = -1, 0, time.monotonic() + 120
        while still < 10:
            assert time.monotonic() < deadline, "the host never came to rest"
            now = rss_kib()
            still = still + 1 if abs(now - last) < 1024 else 0
            last = now
            time.sleep(0.2)
        grown = last - before
        assert grown < 64 * 1024, f"the host grew by {grown // 1024} MiB while nobody read"
        # The reader goes on and gets the last change.
        read_until(f'"relativePath":"{rel}/last.txt"'.encode(), b'"relativePath":""')
    finally:
        proc.stdin.close()
        threading.Thread(target=proc.stdout.read, daemon=True).start()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
