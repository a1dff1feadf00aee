"""Files the host writes, through zolvet-host: saves of one file at once, a
host killed mid-write, the user's files keeping their mode and links, and an
append-only log after a torn line."""
import json
import os
import socket
import subprocess
import stat
import threading
import time

import pytest

from ftp_fixtures import accept_next_prompt, scripted_ftp, sshd  # noqa: F401
from http_fixtures import certs, nginx, request  # noqa: F401


def wait_until(check, what, timeout=120):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.02)


@pytest.fixture
def umask_022():
    old = os.umask(0o022)
    yield
    os.umask(old)


def size_of(path):
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return 0


def kill(host):
    host.proc.kill()
    host.proc.wait()


def final_event(host, transfer_id, timeout=120):
    return host.wait_event("ftp:transfer_progress",
                           lambda p: p["transferId"] == transfer_id and p["done"], timeout)["payload"]


def test_saves_of_one_script_at_once_all_succeed_and_the_last_wins_whole(start_host):
    host = start_host()
    folder = host.data_dir / "users" / "_local" / "scripts" / "db"
    texts = [letter * size for letter, size in zip("abcd", [900_000, 300, 450_000, 20])]
    for _ in range(12):
        calls = [host.send("db_script_write", {"name": "q", "content": text, "meta": {"writer": i}})
                 for i, text in enumerate(texts)]
        answers = [host.answer(call) for call in calls]
        assert all(a.get("ok", "no answer") is None for a in answers), answers
        text = (folder / "q.sql").read_text()
        assert text in texts, f"a text nobody sent, {len(text)} bytes"
        # The text and its metadata come from the same save.
        assert texts[json.loads((folder / "q.json").read_text())["writer"]] == text
    assert sorted(p.name for p in folder.iterdir()) == ["q.json", "q.sql"]


def test_downloads_killed_mid_copy_leave_nothing(start_host, scripted_ftp, tmp_path):
    """The copy has no name in the user's folder while it is filled: a kill
    leaves nothing there, and no download needs to sweep the folder."""
    server = scripted_ftp("--throttle")
    (server.root / "big.bin").write_bytes(os.urandom(8 * 1024 * 1024))
    (server.root / "small.bin").write_bytes(b"small")
    dl = tmp_path / "dl"
    dl.mkdir()
    for i in range(3):
        host = start_host()
        host.call("ftp_connect", server.connect_args())
        host.call("ftp_download", {"connId": "c1", "transferId": f"k{i}", "remotePath": "/big.bin",
                                   "localPath": str(dl / "big.bin"), "localDir": str(dl)})
        host.wait_event("ftp:transfer_progress", lambda p: p["transferId"] == f"k{i}" and p["transferred"] > 0)
        kill(host)
        assert list(dl.iterdir()) == []
    host = start_host()
    host.call("ftp_connect", server.connect_args())
    host.call("ftp_download", {"connId": "c1", "transferId": "next", "remotePath": "/small.bin",
                               "localPath": str(dl / "small.bin"), "localDir": str(dl)})
    assert final_event(host, "next")["error"] is None
    assert sorted(p.name for p in dl.iterdir()) == ["small.bin"]


def test_files_named_like_temporaries_beside_a_users_file_stay(start_host, scripted_ftp, tmp_path):
    """In the user's folder a file named as our temporaries are is the
    user's, whichever process id its name holds: saves and downloads there
    never sweep."""
    server = scripted_ftp()
    (server.root / "notes.txt").write_bytes(b"downloaded")
    docs = tmp_path / "docs"
    docs.mkdir()
    dead = ended_pid()
    users = {f".report.pdf.{dead}.1.tmp", f".notes.txt.{dead}.0.tmp", ".notes.txt.99999.1.tmp"}
    for name in users:
        (docs / name).write_text("the user's own")
    (docs / "notes.txt").write_text("first")
    host = start_host()
    host.call("ftp_local_write_text", {"path": str(docs / "notes.txt"), "content": "saved"})
    assert (docs / "notes.txt").read_text() == "saved"
    host.call("ftp_connect", server.connect_args())
    assert download(host, "c1", "/notes.txt", docs / "notes.txt", "d1")["error"] is None
    assert (docs / "notes.txt").read_bytes() == b"downloaded"
    assert {p.name for p in docs.iterdir()} == users | {"notes.txt"}
    assert all((docs / name).read_text() == "the user's own" for name in users)


def ended_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def download(host, conn_id, remote, local, transfer_id):
    host.call("ftp_download", {"connId": conn_id, "transferId": transfer_id, "remotePath": remote,
                               "localPath": str(local), "localDir": str(local.parent)})
    return final_event(host, transfer_id)


def check_private_files_stay_private(host, conn_id, remote_root, put, dl):
    """A download over a 0600 file keeps the bits, over a linked one also its inode and link."""
    put("new.txt", b"the new text")
    alone = dl / "alone.txt"
    alone.write_bytes(b"old")
    os.chmod(alone, 0o600)
    linked = dl / "secret.txt"
    linked.write_bytes(b"old secret")
    os.chmod(linked, 0o600)
    os.link(linked, dl / "beside.txt")
    inode = linked.stat().st_ino
    for target, tid in [(alone, "a"), (linked, "l")]:
        assert download(host, conn_id, f"{remote_root}/new.txt", target, f"{conn_id}-{tid}")["error"] is None
        assert target.read_bytes() == b"the new text"
        assert stat.S_IMODE(target.stat().st_mode) == 0o600, target
    assert linked.stat().st_ino == inode and linked.stat().st_nlink == 2
    assert (dl / "beside.txt").read_bytes() == b"the new text"
    assert sorted(p.name for p in dl.iterdir()) == ["alone.txt", "beside.txt", "secret.txt"]


def test_a_download_over_a_private_file_keeps_its_mode_and_links_over_ftp(start_host, scripted_ftp, tmp_path,
                                                                          umask_022):
    server = scripted_ftp()
    host = start_host()
    host.call("ftp_connect", server.connect_args())
    dl = tmp_path / "dl"
    dl.mkdir()
    check_private_files_stay_private(host, "c1", "", lambda n, d: (server.root / n).write_bytes(d), dl)


def test_a_download_over_a_private_file_keeps_its_mode_and_links_over_sftp(start_host, sshd, tmp_path, umask_022):
    host = start_host()
    call = host.send("ftp_connect", sshd.connect_args())
    accept_next_prompt(host, sshd)
    assert "ok" in host.answer(call)
    dl = tmp_path / "dl"
    dl.mkdir()
    check_private_files_stay_private(host, "s1", str(sshd.root), sshd.put, dl)


def unnamed_files_of(host, folder):
    """The host's open files made in `folder` without a name (O_TMPFILE)."""
    fds = f"/proc/{host.proc.pid}/fd"
    found = []
    for fd in os.listdir(fds):
        try:
            if os.readlink(f"{fds}/{fd}").startswith(f"{folder}/#"):
                found.append(f"{fds}/{fd}")
        except OSError:
            pass  # closed meanwhile
    return found


def test_the_copy_of_a_private_file_is_private_while_it_is_filled(start_host, scripted_ftp, tmp_path, umask_022):
    server = scripted_ftp("--throttle")
    (server.root / "slow.bin").write_bytes(os.urandom(1024 * 1024))
    host = start_host()
    host.call("ftp_connect", server.connect_args())
    dl = tmp_path / "dl"
    dl.mkdir()
    target = dl / "secret.bin"
    target.write_bytes(b"old")
    os.chmod(target, 0o600)
    host.call("ftp_download", {"connId": "c1", "transferId": "t", "remotePath": "/slow.bin",
                               "localPath": str(target), "localDir": str(dl)})
    # The copy has no name in the folder: it is seen through the host's descriptor.
    copy = wait_until(lambda: unnamed_files_of(host, dl), "the copy")[0]
    assert stat.S_IMODE(os.stat(copy).st_mode) == 0o600
    assert [p for p in dl.iterdir()] == [target]
    assert final_event(host, "t")["error"] is None
    assert stat.S_IMODE(target.stat().st_mode) == 0o600


class StallingServer:
    """Answers every request with a 200 MiB body of which it sends 6 MiB, then waits."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.release = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            try:
                conn.recv(65536)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: 209715200\r\n\r\n")
                conn.sendall(b"x" * (6 * 1024 * 1024))
                self.release.wait(300)
            except OSError:
                pass

    def close(self):
        self.release.set()
        self.sock.close()


def test_a_host_killed_while_spooling_leaves_nothing_after_the_next_spool(start_host, nginx):
    server = StallingServer()
    try:
        spool = None
        for _ in range(2):
            host = start_host()
            host.send("send_http_request", {"request": request(f"http://127.0.0.1:{server.port}/big")})
            spool = host.data_dir / "users" / "_local" / "temp" / "responses"
            wait_until(lambda: spool.is_dir() and [p for p in spool.glob(f"*.{host.proc.pid}.*") if size_of(p)],
                       "spooled bytes")
            kill(host)
        host = start_host()
        r = host.call("send_http_request", {"request": request(nginx.url("/big.bin"))})
        assert r["temp_file"]
        # The finished spool file is the interface's; the killed ones are gone.
        assert [p.name for p in spool.iterdir()] == [os.path.basename(r["temp_file"])]
    finally:
        server.close()


def audit_line(approval_id, at, command="ls"):
    return json.dumps({"kind": "decision", "at": at, "approvalId": approval_id, "connId": "c1", "connName": "Box",
                       "host": "127.0.0.1", "username": "u", "port": 22, "command": command,
                       "decision": "rejected", "serverPort": 8762, "runMode": "background"},
                      ensure_ascii=False, separators=(",", ":")).encode()


@pytest.mark.parametrize("cut", ["ascii", "inside é"])
def test_an_audit_log_with_a_torn_line_keeps_its_other_entries(host, cut):
    log = host.data_dir / "users" / "_local" / "mcp" / "terminal-audit.jsonl"
    log.parent.mkdir(parents=True, exist_ok=True)
    torn = audit_line("b", 2, "echo été")
    torn = torn[:torn.index("é".encode()) + 1] if cut == "inside é" else torn[:30]
    log.write_bytes(audit_line("a", 1) + b"\n" + torn + b"\n" + audit_line("c", 3) + b"\n")
    got = host.call("mcp_terminal_audit", {})
    assert (got["total"], got["unreadable"]) == (2, 1)
    assert [e["approvalId"] for e in got["entries"]] == ["c", "a"]


KILL_AT_RENAME = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

/* Kills the process when it renames a file onto the name in ZOLVET_KILL_AT_RENAME. */
static void kill_if_target(const char *to) {
    const char *name = getenv("ZOLVET_KILL_AT_RENAME");
    const char *base = to ? strrchr(to, '/') : NULL;
    if (name && to && strcmp(base ? base + 1 : to, name) == 0) raise(SIGKILL);
}
int rename(const char *from, const char *to) {
    kill_if_target(to);
    int (*real)(const char *, const char *) = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}
int renameat(int a, const char *from, int b, const char *to) {
    kill_if_target(to);
    int (*real)(int, const char *, int, const char *) =
        (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    return real(a, from, b, to);
}
int renameat2(int a, const char *from, int b, const char *to, unsigned flags) {
    kill_if_target(to);
    int (*real)(int, const char *, int, const char *, unsigned) =
        (int (*)(int, const char *, int, const char *, unsigned))dlsym(RTLD_NEXT, "renameat2");
    return real(a, from, b, to, flags);
}
"""


@pytest.fixture(scope="module")
def kill_at_rename(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shim")
    (folder / "shim.c").write_text(KILL_AT_RENAME)
    subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-o", str(folder / "shim.so"), str(folder / "shim.c"), "-ldl"],
                   check=True)
    return folder / "shim.so"


def killed_at_rename_env(shim, target_name):
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": str(shim), "ZOLVET_KILL_AT_RENAME": target_name,
            # The sanitizer runtime would refuse to come after the shim.
            "ASAN_OPTIONS": f"{asan}:verify_asan_link_order=0" if asan else "verify_asan_link_order=0"}


def project_dir(tmp_path):
    (tmp_path / "proj").mkdir(exist_ok=True)
    return tmp_path / "proj"


def user_text(tmp_path):
    path = tmp_path / "docs" / "notes.txt"
    path.parent.mkdir(exist_ok=True)
    if not path.exists():
        path.write_text("first")
    return path


# Each command that writes a file: its arguments for one text, the file's name.
WRITERS = [
    ("db_script_write", lambda t, text: {"name": "q", "content": text}, "q.sql"),
    ("extension_storage_write", lambda t, text: {"slug": "notes", "data": text}, "storage.json"),
    ("task_board_write", lambda t, text: {"slug": "tasks", "boardId": "b1", "data": text}, "b1.json"),
    ("terminal_config_save", lambda t, text: {"config": {"v": 1, "note": text}}, "config.json"),
    ("run_config_save",
     lambda t, text: {"dir": str(project_dir(t)), "configurations": [{"name": text, "runtimeExecutable": "npm"}]},
     "launch.json"),
    ("ftp_local_write_text", lambda t, text: {"path": str(user_text(t)), "content": text}, "notes.txt"),
]


# The writers of a user's file, in the user's folder.
USER_FOLDER_WRITERS = {"run_config_save", "ftp_local_write_text"}


@pytest.mark.parametrize("cmd,args,name", WRITERS, ids=[w[0] for w in WRITERS])
def test_a_write_killed_at_its_rename_leaves_the_old_file_and_nothing_after_the_next_write(
        start_host, tmp_path, kill_at_rename, cmd, args, name):
    host = start_host()
    assert host.call(cmd, args(tmp_path, "old")) is None or cmd == "ftp_local_write_text"
    target = next(p for p in tmp_path.rglob(name) if "shim" not in str(p))
    old = target.read_bytes()
    names_before = sorted(p.name for p in target.parent.iterdir())
    host.close()

    killed = start_host(env=killed_at_rename_env(kill_at_rename, name))
    call = killed.send(cmd, args(tmp_path, "new"))
    assert killed.proc.wait(120) == -9
    assert not killed.answered(call)
    assert target.read_bytes() == old

    left = sorted(set(p.name for p in target.parent.iterdir()) - set(names_before))
    assert left and all(n.startswith(f".{name}.{killed.proc.pid}.") for n in left), left

    host = start_host()
    host.call(cmd, args(tmp_path, "newer"))
    assert target.read_bytes() != old
    if cmd in USER_FOLDER_WRITERS:
        # A user's folder is never swept: the name the killed write's copy
        # held for the instant of its rename stays, as any file of the user's.
        assert sorted(p.name for p in target.parent.iterdir()) == sorted(names_before + left)
    else:
        assert sorted(p.name for p in target.parent.iterdir()) == names_before


def save_launch_file(host, tmp_path, target):
    configs = [{"name": "web", "runtimeExecutable": "npm"}]
    assert host.call("run_config_save", {"dir": str(tmp_path / "proj"), "configurations": configs}) is None


def save_local_text(host, tmp_path, target):
    host.call("ftp_local_write_text", {"path": str(target), "content": "new text"})


# The roads that replace a file of the user's: how each writes, and where.
USER_FILE_ROADS = [
    ("run_config_save", save_launch_file, "proj/.zolvet/launch.json"),
    ("ftp_local_write_text", save_local_text, "docs/notes.txt"),
]


@pytest.mark.parametrize("save,relative", [r[1:] for r in USER_FILE_ROADS], ids=[r[0] for r in USER_FILE_ROADS])
def test_replacing_a_users_file_keeps_its_bits_and_its_other_names(start_host, tmp_path, umask_022, save, relative):
    target = tmp_path / relative
    target.parent.mkdir(parents=True)
    for mode, linked in [(0o664, False), (0o640, True)]:
        target.write_text("old")
        os.chmod(target, mode)
        if linked:
            os.link(target, target.parent / "other-name")
        host = start_host()
        save(host, tmp_path, target)
        host.close()
        assert target.read_text() != "old"
        assert stat.S_IMODE(target.stat().st_mode) == mode
        if linked:
            assert target.stat().st_nlink == 2
            assert (target.parent / "other-name").read_text() == target.read_text()
    assert sorted(p.name for p in target.parent.iterdir()) == sorted([target.name, "other-name"])


def launch_configs(letter, count):
    # env values make the file long: the saves differ in size by far.
    return [{"name": f"{letter}{i}", "runtimeExecutable": "npm", "env": {"V": letter * 4000}} for i in range(count)]


def test_saves_at_once_of_a_users_file_written_in_place_never_mix(start_host, tmp_path):
    """A linked file is written in place; saves at once through any of its
    names take turns, so the file is always one save whole."""
    docs = tmp_path / "docs"
    docs.mkdir()
    notes = docs / "notes.txt"
    notes.write_text("old")
    os.link(notes, docs / "other-name")
    proj = tmp_path / "proj"
    (proj / ".zolvet").mkdir(parents=True)
    launch = proj / ".zolvet" / "launch.json"
    launch.write_text("{}")
    os.link(launch, proj / "launch-link.json")
    host = start_host()
    texts = [letter * size for letter, size in zip("abcd", [1_500_000, 300, 700_000, 20])]
    sizes = [50, 1, 30, 2]
    for _ in range(10):
        calls = [host.send("ftp_local_write_text", {"path": str(docs / name), "content": text})
                 for name, text in zip(["notes.txt", "other-name"] * 2, texts)]
        calls += [host.send("run_config_save", {"dir": str(proj), "configurations": launch_configs(letter, n)})
                  for letter, n in zip("abcd", sizes)]
        answers = [host.answer(call) for call in calls]
        assert all("ok" in a for a in answers), answers
        assert notes.read_text() in texts, "a text nobody sent"
        saved = json.loads(launch.read_text())  # a mix is no JSON, or mixes letters
        assert len({c["name"][0] for c in saved["configurations"]}) == 1
        assert notes.stat().st_nlink == 2 and launch.stat().st_nlink == 2


def test_two_downloads_at_once_onto_one_linked_file_never_mix(start_host, scripted_ftp, tmp_path):
    """Downloads onto a linked file are written in place: while one is filling
    it, another one onto it, through either name, is refused, not mixed in."""
    server = scripted_ftp("--throttle")
    texts = {"a.bin": b"a" * (1024 * 1024), "b.bin": b"b" * (512 * 1024)}
    for name, data in texts.items():
        (server.root / name).write_bytes(data)
    host = start_host()
    for conn in ["c1", "c2"]:
        host.call("ftp_connect", server.connect_args(conn))
    dl = tmp_path / "dl"
    dl.mkdir()
    target = dl / "secret.bin"
    target.write_bytes(b"old")
    os.link(target, dl / "beside.bin")
    for i, local in enumerate([target, dl / "beside.bin"]):
        host.call("ftp_download", {"connId": "c1", "transferId": f"first{i}", "remotePath": "/a.bin",
                                   "localPath": str(target), "localDir": str(dl)})
        host.wait_event("ftp:transfer_progress", lambda p: p["transferId"] == f"first{i}" and p["transferred"] > 0)
        host.call("ftp_download", {"connId": "c2", "transferId": f"second{i}", "remotePath": "/b.bin",
                                   "localPath": str(local), "localDir": str(dl)})
        second = final_event(host, f"second{i}")
        assert final_event(host, f"first{i}")["error"] is None
        assert "busy" in second["error"], second
        assert target.read_bytes() == texts["a.bin"]
        assert target.stat().st_nlink == 2


def export_into(t, name):
    (t / "src").mkdir(exist_ok=True)
    (t / "src" / "f.txt").write_text("x")
    (t / "out").mkdir(exist_ok=True)
    return {"sources": [str(t / "src")], "dest": str(t / "out" / name)}


# Commands whose one folder holds files of many names: the killed write's
# arguments and file name, then those of a write of another name.
FOLDER_WRITERS = [
    ("task_board_write", lambda t: {"slug": "tasks", "boardId": "b1", "data": "x"}, "b1.json",
     lambda t: {"slug": "tasks", "boardId": "b2", "data": "y"}),
    ("db_script_write", lambda t: {"name": "q", "content": "x"}, "q.sql", lambda t: {"name": "r", "content": "y"}),
]


@pytest.mark.parametrize("cmd,killed,name,other", FOLDER_WRITERS, ids=[w[0] for w in FOLDER_WRITERS])
def test_a_write_killed_at_its_rename_leaves_nothing_after_the_folders_next_write_of_another_name(
        start_host, tmp_path, kill_at_rename, cmd, killed, name, other):
    host = start_host(env=killed_at_rename_env(kill_at_rename, name))
    call = host.send(cmd, killed(tmp_path))
    assert host.proc.wait(120) == -9 and not host.answered(call)
    temp = next(p for p in tmp_path.rglob(f".{name}.*.tmp"))
    host = start_host()
    host.call(cmd, other(tmp_path))
    assert not temp.exists(), sorted(p.name for p in temp.parent.iterdir())


def watch_remote_saves(host, conn_id, root, remote_root, mode=0o600, owner=None):
    """Saves over a file on the server: the modes of every sibling seen while
    the saves run, and whether the file kept its inode."""
    secret = root / "secret.txt"
    secret.write_bytes(b"old secret")
    if owner is not None:
        os.chown(secret, owner, -1)
    os.chmod(secret, mode)
    # Held open, the old file's inode cannot be given to a new one.
    old = open(secret, "rb")
    group = secret.stat().st_gid
    seen = {}
    saving = threading.Event()

    def watch():
        while saving.is_set():
            for entry in os.scandir(root):
                if entry.name.startswith(".secret.txt."):
                    try:
                        st = entry.stat()
                    except FileNotFoundError:
                        continue
                    bits = stat.S_IMODE(st.st_mode)
                    # Group bits for a group other than the file's own share it with others.
                    seen[entry.name] = f"{oct(bits)} for another group" if st.st_gid != group and bits & 0o070 else bits

    saving.set()
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for i in range(4):
            host.call("ftp_write_text", {"connId": conn_id, "path": f"{remote_root}/secret.txt",
                                         "content": chr(ord("a") + i) * 2_000_000})
    finally:
        saving.clear()
        watcher.join()
    if mode & 0o044 != 0o044:
        assert set(seen.values()) <= {mode, mode & 0o7707}, seen
    assert stat.S_IMODE(secret.stat().st_mode) == mode
    assert secret.read_bytes() == b"d" * 2_000_000
    with old:
        return seen, secret.stat().st_ino == os.fstat(old.fileno()).st_ino


def test_a_remote_file_saved_over_sftp_is_written_in_place(start_host, sshd):
    """No sibling ever holds the text on the server, so none can be more
    readable than the file: the file keeps its inode, bits and group."""
    host = start_host()
    call = host.send("ftp_connect", sshd.connect_args())
    accept_next_prompt(host, sshd)
    assert "ok" in host.answer(call)
    seen, same_inode = watch_remote_saves(host, "s1", sshd.root, str(sshd.root), owner=sshd.uid)
    assert seen == {} and same_inode
    other_group = next(g for g in range(1, 100) if g != sshd.gid and _group_exists(g))
    os.chown(sshd.root / "secret.txt", -1, other_group)
    seen, same_inode = watch_remote_saves(host, "s1", sshd.root, str(sshd.root), 0o640, owner=sshd.uid)
    assert seen == {} and same_inode
    assert (sshd.root / "secret.txt").stat().st_gid == other_group


@pytest.mark.parametrize("mode,server_args", [
    (0o600, ()),
    (0o600, ("--no-mlst",)),
    (0o755, ()),
    (0o755, ("--no-mlst",)),
], ids=["private", "private, no MLST", "readable by all", "readable by all, no MLST"])
def test_a_remote_file_saved_over_ftp_is_written_in_place(start_host, scripted_ftp, umask_022, mode, server_args):
    """Over FTP too the file is written in place, where the server keeps its bits."""
    server = scripted_ftp(*server_args)
    host = start_host()
    host.call("ftp_connect", server.connect_args())
    seen, same_inode = watch_remote_saves(host, "c1", server.root, "", mode)
    assert seen == {} and same_inode
    assert sorted(p.name for p in server.root.iterdir()) == ["secret.txt"]


KILL_AT_FCHOWN = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* Kills the process when it gives a group to a file whose path holds
   ZOLVET_KILL_AT_FCHOWN: what it created is left as created, and its bits
   are written to ZOLVET_FCHOWN_MODE_FILE first. */
int fchown(int fd, uid_t owner, gid_t group) {
    const char *name = getenv("ZOLVET_KILL_AT_FCHOWN");
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (name && n > 0) {
        path[n] = 0;
        if (strstr(path, name)) {
            struct stat st;
            FILE *out = fopen(getenv("ZOLVET_FCHOWN_MODE_FILE"), "w");
            if (out && fstat(fd, &st) == 0) fprintf(out, "%o", (unsigned)(st.st_mode & 07777));
            if (out) fclose(out);
            raise(SIGKILL);
        }
    }
    int (*real)(int, uid_t, gid_t) = (int (*)(int, uid_t, gid_t))dlsym(RTLD_NEXT, "fchown");
    return real(fd, owner, group);
}
"""


def test_the_copy_of_a_file_of_another_group_is_readable_by_no_other_group_before_it_has_the_files(
        start_host, tmp_path, umask_022):
    """Until the copy has the replaced file's group, only its owner may open
    it: a reader of the writer's own group keeps what it opened."""
    shim_dir = tmp_path / "shim"
    shim_dir.mkdir()
    (shim_dir / "shim.c").write_text(KILL_AT_FCHOWN)
    subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-o", str(shim_dir / "shim.so"), str(shim_dir / "shim.c"),
                    "-ldl"], check=True)
    other_group = next(g for g in range(1, 100) if g != os.getegid() and _group_exists(g))
    target = user_text(tmp_path)
    os.chmod(target, 0o640)
    os.chown(target, -1, other_group)
    env = killed_at_rename_env(shim_dir / "shim.so", "")
    env.pop("ZOLVET_KILL_AT_RENAME")
    # The copy has no name in the folder while it is filled: the system
    # shows it as "<folder>/#<inode> (deleted)".
    env["ZOLVET_KILL_AT_FCHOWN"] = f"{target.parent}/#"
    env["ZOLVET_FCHOWN_MODE_FILE"] = str(shim_dir / "mode")
    host = start_host(env=env)
    call = host.send("ftp_local_write_text", {"path": str(target), "content": "new secret"})
    assert host.proc.wait(120) == -9 and not host.answered(call)
    assert int((shim_dir / "mode").read_text(), 8) & 0o077 == 0, (shim_dir / "mode").read_text()
    assert [p.name for p in target.parent.iterdir()] == [target.name]
    assert target.read_text() == "first"


def _group_exists(gid):
    import grp
    try:
        grp.getgrgid(gid)
        return True
    except KeyError:
        return False
