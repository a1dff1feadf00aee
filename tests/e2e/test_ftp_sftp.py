"""SFTP sessions through zolvet-host against OpenSSH's sshd, and the host-key
prompt before the first authentication."""
import json
import os
import signal
import time

import pytest

from ftp_fixtures import accept_next_prompt, sshd  # noqa: F401


def connect_trusting(host, sshd, **extra):
    call = host.send("ftp_connect", sshd.connect_args(**extra))
    accept_next_prompt(host, sshd)
    msg = host.answer(call)
    assert "ok" in msg, msg
    return msg["ok"]


def known_hosts_file(host):
    return host.data_dir / "users" / "_local" / "ssh" / "known_hosts.json"


def test_prompt_decline_accept_and_no_second_prompt(host, sshd):
    call = host.send("ftp_connect", sshd.connect_args())
    accept_next_prompt(host, sshd, accept=False)
    assert host.answer(call)["err"] == (
        f"HOST_KEY_REJECTED: the host key of 127.0.0.1:{sshd.port} was not accepted; the connection was "
        "cancelled before anything was sent.")
    host.wait_event("ssh:host_key_prompt_closed")
    assert not known_hosts_file(host).exists()

    assert connect_trusting(host, sshd) == {"home": str(sshd.root)}
    path = known_hosts_file(host)
    saved = json.loads(path.read_text())
    assert saved["v"] == 1 and len(saved["hosts"]) == 1
    entry = saved["hosts"][0]
    assert list(entry) == ["host", "port", "keyType", "fingerprint", "addedAtMs"]
    assert (entry["host"], entry["port"], entry["keyType"], entry["fingerprint"]) == \
        ("127.0.0.1", sshd.port, "ssh-ed25519", sshd.fingerprint)
    assert not path.read_text().endswith("\n")
    assert os.stat(path).st_mode & 0o777 == 0o600 and os.stat(path.parent).st_mode & 0o777 == 0o700
    assert host.call("ssh_known_hosts_list") == saved["hosts"]

    # Known now: a second connect asks nothing.
    assert host.call("ftp_connect", sshd.connect_args(conn_id="s2")) == {"home": str(sshd.root)}
    assert host.events("ssh:host_key_prompt") == []
    assert host.error_of("ssh_host_key_respond", {"requestId": 999999, "accept": True}) == \
        "host key request not found (it may have timed out)"


def test_changed_key_is_refused_with_its_event(host, sshd):
    path = known_hosts_file(host)
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps({"v": 1, "hosts": [{"host": "127.0.0.1", "port": sshd.port, "keyType": "ssh-rsa",
                                                   "fingerprint": "SHA256:old", "addedAtMs": 5}]}))
    err = host.error_of("ftp_connect", sshd.connect_args())
    assert err.startswith(f"HOST_KEY_CHANGED: the host key of 127.0.0.1:{sshd.port} has changed (saved ssh-rsa "
                          f"SHA256:old, server now presents ssh-ed25519 {sshd.fingerprint})."), err
    ev = host.wait_event("ssh:host_key_changed")["payload"]
    assert ev == {"host": "127.0.0.1", "port": sshd.port, "savedKeyType": "ssh-rsa", "savedFingerprint": "SHA256:old",
                  "savedAtMs": 5, "keyType": "ssh-ed25519", "fingerprint": sshd.fingerprint}


def test_listing_and_operations(host, sshd):
    sshd.put("b.txt", b"bb")
    sshd.put("a.txt", b"a")
    sshd.put("A/inner", b"")
    sshd.put(".hidden", b"")
    os.symlink(sshd.root / "A", sshd.root / "link-to-dir")
    os.symlink(sshd.root / "missing", sshd.root / "dangling")
    os.chmod(sshd.root / "b.txt", 0o4755)
    connect_trusting(host, sshd)
    root = str(sshd.root)
    listing = host.call("ftp_list_dir", {"connId": "s1", "path": root + "/"})
    assert [(e["name"], e["isDir"], e["isSymlink"]) for e in listing] == [
        ("A", True, False), ("link-to-dir", True, True), (".hidden", False, False), ("a.txt", False, False),
        ("b.txt", False, False), ("dangling", False, True)]
    b = listing[4]
    assert b["path"] == root + "/b.txt" and b["size"] == 2 and b["permissions"] == "755"
    assert b["mtime"] == int(os.stat(sshd.root / "b.txt").st_mtime)

    host.call("ftp_mkdir", {"connId": "s1", "path": root + "/new"})
    assert os.stat(sshd.root / "new").st_mode & 0o777 == 0o755
    err = host.error_of("ftp_mkdir", {"connId": "s1", "path": root + "/new"})
    assert err == f"mkdir {root}/new failed: [SFTP(4)] failure", err
    # "\" is sent as "/".
    host.call("ftp_mkdir", {"connId": "s1", "path": root + "\\new\\sub"})
    assert (sshd.root / "new" / "sub").is_dir()
    host.call("ftp_rename", {"connId": "s1", "from": root + "/a.txt", "to": root + "/new/a2.txt"})
    assert (sshd.root / "new" / "a2.txt").read_bytes() == b"a"
    for mode, expected in [(493, 0o755), (33188, 0o644), (2541, 0o4755)]:
        host.call("ftp_chmod", {"connId": "s1", "path": root + "/new/a2.txt", "mode": mode})
        assert os.stat(sshd.root / "new" / "a2.txt").st_mode & 0o7777 == expected
    err = host.error_of("ftp_delete", {"connId": "s1", "path": root + "/nope", "isDir": False})
    assert err == f"delete {root}/nope failed: [SFTP(2)] no such file"
    # A tree goes whole, hidden entries too; a link inside is removed, never followed.
    sshd.put("new/.dot", b"")
    os.symlink(sshd.root / "A", sshd.root / "new" / "link")
    host.call("ftp_delete", {"connId": "s1", "path": root + "/new", "isDir": True})
    assert not (sshd.root / "new").exists() and (sshd.root / "A" / "inner").exists()

    assert host.call("ftp_check", {"connId": "s1"}) is True
    host.call("ftp_disconnect", {"connId": "s1"})
    assert host.error_of("ftp_list_dir", {"connId": "s1", "path": root}) == "not connected: s1"
    connect_trusting_again = host.call("ftp_connect", sshd.connect_args(conn_id="kept"))
    assert connect_trusting_again == {"home": root}
    rc = host.close()
    assert rc == 0, host.proc.stderr.read()[-3000:]  # an open SFTP session ends with the program


@pytest.mark.parametrize("extra, expected", [
    ({"privateKey": "  \n", "password": None}, "no password or private key provided"),
    ({"privateKey": None, "password": "x"}, "ssh password auth failed: [Session(-18)] "),
    ({"privateKey": "LOCKED", "passphrase": "wrong", "password": "ignored"}, "ssh key auth failed: [Session("),
])
def test_authentication_failures(host, sshd, extra, expected):
    connect_trusting(host, sshd, conn_id="trust")
    if extra.get("privateKey") == "LOCKED":
        extra = dict(extra, privateKey=sshd.locked_key)
    err = host.error_of("ftp_connect", sshd.connect_args(**extra))
    assert err.startswith(expected), err


def test_key_with_passphrase_and_without_final_newline(host, sshd):
    connect_trusting(host, sshd, privateKey=sshd.locked_key.rstrip("\n"), passphrase="pass")


def test_lost_sftp_session_is_reported(host, sshd):
    connect_trusting(host, sshd)
    sshd.stop()  # the server and the session it was serving
    assert host.call("ftp_check", {"connId": "s1"}) is False
    ev = host.wait_event("ftp:connection_lost")["payload"]
    assert ev["connId"] == "s1" and ev["reason"].startswith("[Session(")


@pytest.fixture
def own_sftp_server(tmp_path):
    """sshd serving SFTP from an sftp-server process of its own, started by
    the login shell of the user with one."""
    from ftp_fixtures import SSH_USER, Sshd
    server = Sshd(tmp_path / "sshd-own", sftp_server=True)
    server.login = SSH_USER
    yield server
    for pid in server.sftp_server_pids():
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    server.stop()


def wait_for(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.05)


def test_an_ended_sftp_server_fails_at_once_and_its_session_goes(host, own_sftp_server):
    server = own_sftp_server
    connect_trusting(host, server, username=server.login)
    root = str(server.root)
    assert host.call("ftp_list_dir", {"connId": "s1", "path": root}) == []
    [pid] = server.sftp_server_pids()
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: pid not in server.sftp_server_pids())
    # The SSH connection lives on; only the channel's server process is gone.
    # Its session's time-out is 30 s: an answer well before it is no wait.
    start = time.monotonic()
    err = host.error_of("ftp_list_dir", {"connId": "s1", "path": root})
    assert time.monotonic() - start < 15
    assert err == f"list {root} failed: [Session(-26)] the server's SFTP subsystem has ended"
    assert host.error_of("ftp_list_dir", {"connId": "s1", "path": root}) == "not connected: s1"
    ev = host.wait_event("ftp:connection_lost")["payload"]
    assert ev == {"connId": "s1", "reason": "[Session(-26)] the server's SFTP subsystem has ended"}


# An SFTP server (protocol 3) whose listing never ends: every READDIR answers
# more names, up to `total` bytes of them, then it stalls.
ENDLESS_LISTING = r'''
import struct, sys, time
inp, out = sys.stdin.buffer, sys.stdout.buffer
total = int(sys.argv[1])
def read(n):
    data = inp.read(n)
    if len(data) < n:
        sys.exit(0)
    return data
def send(kind, payload):
    out.write(struct.pack(">IB", len(payload) + 1, kind) + payload)
    out.flush()
def text(b):
    return struct.pack(">I", len(b)) + b
ATTRS = struct.pack(">IQI", 0x1 | 0x4, 0, 0o100644)
sent, serial = 0, 0
while True:
    size, kind = struct.unpack(">IB", read(5))
    body = read(size - 1)
    if kind == 1:  # INIT
        send(2, struct.pack(">I", 3))
        continue
    rid = body[:4]
    if kind == 16:  # REALPATH
        send(104, rid + struct.pack(">I", 1) + text(b"/") + text(b"") + ATTRS)
    elif kind in (17, 7):  # STAT, LSTAT
        send(105, rid + struct.pack(">I", 0x4) + struct.pack(">I", 0o40755))
    elif kind == 11:  # OPENDIR
        send(102, rid + text(b"h"))
    elif kind == 12:  # READDIR
        if sent >= total:
            time.sleep(3600)
        names = b""
        for _ in range(90):
            serial += 1
            names += text(b"%010d" % serial + b"n" * 990) + text(b"") + ATTRS
        sent += 90 * 1000
        send(104, rid + struct.pack(">I", 90) + names)
    else:
        send(101, rid + struct.pack(">I", 0) + text(b"") + text(b""))
'''


def test_a_listing_that_never_ends_fails_at_its_bound(host, tmp_path):
    """Names past the listing bound (256 MiB kept) fail the listing instead
    of being collected while the server sends more."""
    import tempfile
    from ftp_fixtures import SSH_USER, Sshd
    folder = tempfile.mkdtemp(prefix="zolvet-sftp-listing-")
    os.chmod(folder, 0o755)
    script = os.path.join(folder, "endless.py")
    with open(script, "w") as f:
        f.write(ENDLESS_LISTING)
    os.chmod(script, 0o644)
    server = Sshd(tmp_path / "sshd-endless", sftp_server=f"/usr/bin/python3 {script} {300 * 1024 * 1024}")
    try:
        connect_trusting(host, server, username=SSH_USER)
        err = host.error_of("ftp_list_dir", {"connId": "s1", "path": "/big"}, timeout=120)
        assert err == "list /big failed: Connection error: the listing is too large"
        # The session goes on serving.
        assert host.call("ftp_check", {"connId": "s1"}) is True
    finally:
        server.stop()


# An SFTP server whose every folder holds a folder "d" and 100 MiB of other
# names, six levels deep; it removes nothing.
NESTED_LISTING = r'''
import struct, sys
inp, out = sys.stdin.buffer, sys.stdout.buffer
def read(n):
    data = inp.read(n)
    if len(data) < n:
        sys.exit(0)
    return data
def send(kind, payload):
    out.write(struct.pack(">IB", len(payload) + 1, kind) + payload)
    out.flush()
def text(b):
    return struct.pack(">I", len(b)) + b
def status(rid, code):
    send(101, rid + struct.pack(">I", code) + text(b"") + text(b""))
FILE = struct.pack(">IQI", 0x1 | 0x4, 0, 0o100644)
DIR = struct.pack(">IQI", 0x1 | 0x4, 0, 0o40755)
handles = {}
while True:
    size, kind = struct.unpack(">IB", read(5))
    body = read(size - 1)
    if kind == 1:
        send(2, struct.pack(">I", 3))
        continue
    rid = body[:4]
    if kind == 16:
        send(104, rid + struct.pack(">I", 1) + text(b"/") + text(b"") + DIR)
    elif kind == 11:  # OPENDIR: the level is the number of "/d" in the path
        path = body[8:8 + struct.unpack(">I", body[4:8])[0]]
        handle = b"%d" % len(handles)
        handles[handle] = [path.count(b"/d") < 6, 0]
        send(102, rid + text(handle))
    elif kind == 12:  # READDIR
        handle = body[8:8 + struct.unpack(">I", body[4:8])[0]]
        state = handles[handle]
        if not state[0] or state[1] > 100 * 1024 * 1024:
            status(rid, 1)  # EOF
            continue
        entries = [] if state[1] else [text(b"d") + text(b"") + DIR]
        while len(entries) < 90:
            state[1] += 1000
            entries.append(text(b"%010d" % state[1] + b"n" * 990) + text(b"") + FILE)
        send(104, rid + struct.pack(">I", len(entries)) + b"".join(entries))
    elif kind in (13, 15):  # REMOVE, RMDIR
        status(rid, 4)
    else:
        status(rid, 0)
'''


def test_a_deletion_walk_keeps_one_listing_bound_however_deep(host, tmp_path):
    import tempfile
    from ftp_fixtures import SSH_USER, Sshd
    folder = tempfile.mkdtemp(prefix="zolvet-sftp-nested-")
    os.chmod(folder, 0o755)
    script = os.path.join(folder, "nested.py")
    with open(script, "w") as f:
        f.write(NESTED_LISTING)
    os.chmod(script, 0o644)
    server = Sshd(tmp_path / "sshd-nested", sftp_server=f"/usr/bin/python3 {script}")
    try:
        connect_trusting(host, server, username=SSH_USER)
        err = host.error_of("ftp_delete", {"connId": "s1", "path": "/top", "isDir": True}, timeout=300)
        assert err == "list /top/d/d failed: Connection error: the listing is too large"
    finally:
        server.stop()
