"""Downloads, uploads and their cancel through zolvet-host against pyftpdlib
(plain and throttled), proftpd with FTPS and OpenSSH's sftp-server."""
import hashlib
import os
import signal
import time

import pytest

from ftp_fixtures import Proftpd, accept_next_prompt, hostile_peer, read_line, scripted_ftp, sshd  # noqa: F401
from http_fixtures import certs  # noqa: F401

KEYS = ["transferId", "connId", "kind", "name", "transferred", "total", "done", "error", "canceled"]


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def final_event(host, transfer_id, timeout=60):
    """The transfer's one done event, with every event of it seen before."""
    ev = host.wait_event("ftp:transfer_progress",
                         lambda p: p["transferId"] == transfer_id and p["done"], timeout)["payload"]
    assert list(ev) == KEYS
    progress = [e["payload"] for e in host.events("ftp:transfer_progress") if e["payload"]["transferId"] == transfer_id]
    assert all(not p["done"] for p in progress)
    counts = [p["transferred"] for p in progress] + [ev["transferred"]]
    assert counts == sorted(counts)
    return ev


def no_second_final(host, transfer_id):
    assert not [e for e in host.events("ftp:transfer_progress")
                if e["payload"]["transferId"] == transfer_id and e["payload"]["done"]]


def round_trip(host, conn_id, remote_root_fs, remote_root, local, put):
    """Downloads a file and an empty file, uploads them back under new names.
    The file spans several transfer pieces and ends inside one: each piece is
    written while the next is read, and an SFTP server acknowledges a piece in
    many parts."""
    data = os.urandom(2 * 1024 * 1024 + 700_001)
    put("big.bin", data)
    put("empty.bin", b"")
    for name in ["big.bin", "empty.bin"]:
        tid = f"d-{conn_id}-{name}"
        assert host.call("ftp_download", {"connId": conn_id, "transferId": tid,
                                          "remotePath": f"{remote_root}/{name}",
                                          "localPath": str(local / name), "localDir": str(local)}) is None
        ev = final_event(host, tid)
        size = len(data) if name == "big.bin" else 0
        assert (ev["connId"], ev["kind"], ev["name"], ev["error"], ev["canceled"]) == \
            (conn_id, "download", name, None, False)
        assert ev["transferred"] == size and ev["total"] == size
        assert (local / name).read_bytes() == (data if size else b"")
    # No temporary sibling stays beside the downloads.
    assert sorted(p.name for p in local.iterdir()) == ["big.bin", "empty.bin"]
    for name in ["big.bin", "empty.bin"]:
        tid = f"u-{conn_id}-{name}"
        assert host.call("ftp_upload", {"connId": conn_id, "transferId": tid, "localPath": str(local / name),
                                        "remotePath": f"{remote_root}/up-{name}"}) is None
        ev = final_event(host, tid)
        assert (ev["kind"], ev["name"], ev["error"], ev["canceled"]) == ("upload", f"up-{name}", None, False)
        assert ev["transferred"] == ev["total"] == (local / name).stat().st_size
        assert digest(remote_root_fs / f"up-{name}") == digest(local / name)
    # The session still serves other commands after the transfers.
    assert {e["name"] for e in host.call("ftp_list_dir", {"connId": conn_id, "path": remote_root})} >= \
        {"big.bin", "up-big.bin", "up-empty.bin"}


def test_round_trip_over_plain_ftp(host, scripted_ftp, tmp_path):
    server = scripted_ftp()
    host.call("ftp_connect", server.connect_args())
    local = tmp_path / "local"
    local.mkdir()
    round_trip(host, "c1", server.root, "", local, lambda n, d: (server.root / n).write_bytes(d))


def test_round_trip_over_ftps(start_host, tmp_path, certs):
    server = Proftpd(tmp_path / "proftpd", certs, required="on")
    try:
        host = start_host(env={"SSL_CERT_FILE": str(certs.ca)})
        host.call("ftp_connect", server.connect_args())
        local = tmp_path / "local"
        local.mkdir()
        round_trip(host, "p1", server.root, "", local, server.put)
    finally:
        server.stop()


def test_round_trip_over_sftp(host, sshd, tmp_path):
    call = host.send("ftp_connect", sshd.connect_args())
    accept_next_prompt(host, sshd)
    assert "ok" in host.answer(call)
    local = tmp_path / "local"
    local.mkdir()
    round_trip(host, "s1", sshd.root, str(sshd.root), local, sshd.put)


def test_server_without_size_reports_total_zero(host, scripted_ftp, tmp_path):
    server = scripted_ftp("--no-size")
    (server.root / "f.bin").write_bytes(b"z" * 5000)
    host.call("ftp_connect", server.connect_args())
    host.call("ftp_download", {"connId": "c1", "transferId": "t", "remotePath": "/f.bin",
                               "localPath": str(tmp_path / "f.bin")})
    ev = final_event(host, "t")
    assert (ev["transferred"], ev["total"], ev["error"]) == (5000, 0, None)


def test_refusals_register_nothing(host, scripted_ftp, tmp_path):
    server = scripted_ftp()
    host.call("ftp_connect", server.connect_args())
    chosen = tmp_path / "chosen"
    chosen.mkdir()
    (tmp_path / "elsewhere").mkdir()
    own = host.data_dir
    own.mkdir(parents=True, exist_ok=True)
    base = {"connId": "c1", "transferId": "t1", "remotePath": "/x"}
    cases = [
        ("ftp_download", {**base, "localPath": str(chosen / ".." / "f")}, 'download path must not contain ".."'),
        ("ftp_download", {**base, "localPath": str(tmp_path / "elsewhere" / "f"), "localDir": str(chosen)},
         f"download destination {tmp_path / 'elsewhere' / 'f'} is outside the selected local folder"),
        ("ftp_download", {**base, "localPath": str(chosen / "no" / "f"), "localDir": str(chosen)},
         f"cannot resolve download directory {chosen / 'no'}: No such file or directory"),
        ("ftp_download", {**base, "localPath": str(own / "f")}, "app_owned: "),
        ("ftp_download", {**base, "connId": "nope", "localPath": str(chosen / "f")}, "not connected: nope"),
        ("ftp_upload", {**base, "localPath": str(chosen / "missing")}, f"cannot resolve {chosen / 'missing'}: "),
        ("ftp_upload", {**base, "connId": "nope", "localPath": str(chosen)}, "not connected: nope"),
        ("ftp_upload", {"connId": "c1", "localPath": str(chosen), "remotePath": "/x"},
         "invalid args `transferId` for command `ftp_upload`"),
    ]
    for cmd, args, expected in cases:
        err = host.error_of(cmd, args)
        assert err.startswith(expected), (cmd, args, err)
    assert list(chosen.iterdir()) == []
    assert host.events("ftp:transfer_progress") == []
    # Canceling what is not running is no error.
    assert host.call("ftp_transfer_cancel", {"transferId": "t1"}) is None


def test_cancel_and_duplicate_ids_on_a_throttled_server(host, scripted_ftp, tmp_path):
    server = scripted_ftp("--throttle")
    data = os.urandom(4 * 1024 * 1024)  # 16 s at 256 KiB/s
    (server.root / "slow.bin").write_bytes(data)
    host.call("ftp_connect", server.connect_args())
    target = tmp_path / "keep.bin"
    target.write_bytes(b"the user's own file")
    host.call("ftp_download", {"connId": "c1", "transferId": "dl", "remotePath": "/slow.bin",
                               "localPath": str(target)})
    # Progress arrives while it runs.
    ev = host.wait_event("ftp:transfer_progress", lambda p: p["transferId"] == "dl" and not p["done"])
    assert ev["payload"]["total"] == len(data) and 0 < ev["payload"]["transferred"] < len(data)
    # The id is taken by any kind of transfer while it runs.
    assert host.error_of("ftp_upload", {"connId": "c1", "transferId": "dl", "localPath": str(target),
                                        "remotePath": "/other"}) == "transfer id already active: dl"
    assert host.error_of("ftp_download", {"connId": "c1", "transferId": "dl", "remotePath": "/slow.bin",
                                          "localPath": str(tmp_path / "x")}) == "transfer id already active: dl"
    assert host.call("ftp_transfer_cancel", {"transferId": "dl"}) is None
    ev = final_event(host, "dl")
    assert (ev["done"], ev["canceled"], ev["error"]) == (True, True, None)
    # A canceled download leaves the local file as it was, and no sibling.
    assert target.read_bytes() == b"the user's own file"
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".keep.bin.")) == []
    assert host.call("ftp_transfer_cancel", {"transferId": "dl"}) is None
    time.sleep(0.3)
    no_second_final(host, "dl")

    # The session serves the next transfer after the abort: an upload,
    # canceled too, leaves no remote file.
    big = tmp_path / "big.bin"
    big.write_bytes(data * 6)
    host.call("ftp_upload", {"connId": "c1", "transferId": "ul", "localPath": str(big), "remotePath": "/up.bin"})
    host.wait_event("ftp:transfer_progress", lambda p: p["transferId"] == "ul" and not p["done"])
    host.call("ftp_transfer_cancel", {"transferId": "ul"})
    # The store is finalized before the delete: the server first takes what
    # the sockets still hold.
    ev = final_event(host, "ul", timeout=90)
    assert (ev["canceled"], ev["error"]) == (True, None)
    assert ev["transferred"] < ev["total"] == len(data) * 6
    assert not (server.root / "up.bin").exists()
    assert [e["name"] for e in host.call("ftp_list_dir", {"connId": "c1", "path": "/"})] == ["slow.bin"]


def test_cancel_of_an_sftp_download_and_upload(host, sshd, tmp_path):
    call = host.send("ftp_connect", sshd.connect_args())
    accept_next_prompt(host, sshd)
    assert "ok" in host.answer(call)
    data = os.urandom(64 * 1024 * 1024)
    sshd.put("huge.bin", data)
    target = tmp_path / "keep.bin"
    target.write_bytes(b"mine")
    host.call("ftp_download", {"connId": "s1", "transferId": "sd", "remotePath": f"{sshd.root}/huge.bin",
                               "localPath": str(target)})
    host.wait_event("ftp:transfer_progress", lambda p: p["transferId"] == "sd" and not p["done"])
    host.call("ftp_transfer_cancel", {"transferId": "sd"})
    ev = final_event(host, "sd")
    assert (ev["canceled"], ev["error"]) == (True, None) and ev["transferred"] < len(data)
    assert target.read_bytes() == b"mine"
    local = tmp_path / "huge.bin"
    local.write_bytes(data)
    host.call("ftp_upload", {"connId": "s1", "transferId": "su", "localPath": str(local),
                             "remotePath": f"{sshd.root}/up.bin"})
    host.wait_event("ftp:transfer_progress", lambda p: p["transferId"] == "su" and not p["done"])
    host.call("ftp_transfer_cancel", {"transferId": "su"})
    ev = final_event(host, "su")
    assert (ev["canceled"], ev["error"]) == (True, None) and ev["transferred"] < len(data)
    assert not (sshd.root / "up.bin").exists()


def test_host_ends_at_end_of_input_with_a_transfer_running(start_host, scripted_ftp, tmp_path):
    server = scripted_ftp("--throttle")
    (server.root / "slow.bin").write_bytes(b"s" * (8 * 1024 * 1024))
    host = start_host()
    host.call("ftp_connect", server.connect_args())
    target = tmp_path / "slow.bin"
    host.call("ftp_download", {"connId": "c1", "transferId": "t", "remotePath": "/slow.bin",
                               "localPath": str(target)})
    host.wait_event("ftp:transfer_progress", lambda p: p["transferId"] == "t" and not p["done"])
    started = time.monotonic()
    assert host.close(timeout=20) == 0
    assert time.monotonic() - started < 15
    assert not target.exists()
    assert [p for p in tmp_path.iterdir() if p.name.endswith(".part")] == []


def test_peer_that_lies_about_size_then_stalls(start_host, hostile_peer, tmp_path):
    """SIZE claims 10 bytes; the data connection sends 5000 and then nothing.
    The download ends with the stall message after one data time-out, the
    user's file is untouched and the session answers the next command."""
    import socket as socketmod
    data = socketmod.socket()
    data.bind(("127.0.0.1", 0))
    data.listen(1)
    port = data.getsockname()[1]
    held = []

    def script(conn):
        conn.sendall(b"220 hi\r\n")
        while True:
            line = read_line(conn)
            if line.startswith("USER"):
                conn.sendall(b"230 in\r\n")
            elif line.startswith("PWD"):
                conn.sendall(b'257 "/"\r\n')
            elif line.startswith("SIZE"):
                conn.sendall(b"213 10\r\n")
            elif line.startswith("PASV"):
                conn.sendall(f"227 Entering Passive Mode (127,0,0,1,{port // 256},{port % 256})\r\n".encode())
            elif line.startswith("RETR"):
                d, _ = data.accept()
                held.append(d)
                conn.sendall(b"150 here\r\n")
                d.sendall(b"x" * 5000)
            elif line.startswith("ABOR"):
                conn.sendall(b"426 cut\r\n226 aborted\r\n")
            else:
                conn.sendall(b"200 ok\r\n")

    peer = hostile_peer(script)
    host = start_host(env={"ZOLVET_TEST_TRANSFER_STALL_MS": "1000"})
    host.call("ftp_connect", {"connId": "h", "protocol": "ftp", "host": "127.0.0.1", "port": peer.port,
                              "username": "u"})
    target = tmp_path / "mine.bin"
    target.write_bytes(b"before")
    host.call("ftp_download", {"connId": "h", "transferId": "st", "remotePath": "/f", "localPath": str(target)})
    ev = final_event(host, "st", timeout=90)
    assert ev["error"] == "data connection stalled: no progress for 120s"
    assert (ev["transferred"], ev["total"], ev["canceled"]) == (5000, 10, False)
    assert target.read_bytes() == b"before"
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".part")] == []
    host.call("ftp_mkdir", {"connId": "h", "path": "/after"})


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


def test_cancel_of_a_download_from_a_stopped_sftp_server(host, own_sftp_server, tmp_path):
    server = own_sftp_server
    call = host.send("ftp_connect", server.connect_args(username=server.login))
    accept_next_prompt(host, server)
    assert "ok" in host.answer(call)
    with open(server.put("big.bin"), "r+b") as f:
        f.truncate(400 * 1024 * 1024)
    target = tmp_path / "big.bin"
    host.call("ftp_download", {"connId": "s1", "transferId": "sd", "remotePath": f"{server.root}/big.bin",
                               "localPath": str(target)})
    host.wait_event("ftp:transfer_progress", lambda p: p["transferId"] == "sd" and not p["done"])
    [pid] = server.sftp_server_pids()
    os.kill(pid, signal.SIGSTOP)
    # What the server sent before it stopped is taken first; the cancel
    # comes once the transfer waits on the silent server.
    def progress():
        return len([e for e in host.events("ftp:transfer_progress") if e["payload"]["transferId"] == "sd"])
    seen, still_since = progress(), time.monotonic()
    while time.monotonic() - still_since < 2:
        time.sleep(0.2)
        if progress() != seen:
            seen, still_since = progress(), time.monotonic()
    start = time.monotonic()
    host.call("ftp_transfer_cancel", {"transferId": "sd"})
    ev = final_event(host, "sd", timeout=120)
    # The cancel is seen at the latest when the read in progress gives up
    # (the session's 30 s); the clean-up after it must not wait as long again.
    assert time.monotonic() - start < 45
    assert (ev["canceled"], ev["error"]) == (True, None)
    assert not target.exists()


def test_cancel_of_transfers_on_a_stopped_ftp_server(host, scripted_ftp, tmp_path):
    """A download and an upload wait on a server that stopped: each cancel is
    seen when the read or write in progress gives up, and the abort, the
    store's final reply and the delete after it wait only briefly."""
    server = scripted_ftp()
    with open(server.root / "big.bin", "wb") as f:
        f.truncate(400 * 1024 * 1024)
    big = tmp_path / "up.bin"
    with open(big, "wb") as f:
        f.truncate(400 * 1024 * 1024)
    host.call("ftp_connect", server.connect_args("c1"))
    host.call("ftp_connect", server.connect_args("c2"))
    host.call("ftp_download", {"connId": "c1", "transferId": "fd", "remotePath": "/big.bin",
                               "localPath": str(tmp_path / "down.bin")})
    host.call("ftp_upload", {"connId": "c2", "transferId": "fu", "localPath": str(big), "remotePath": "/up.bin"})
    for transfer_id in ("fd", "fu"):
        host.wait_event("ftp:transfer_progress", lambda p, t=transfer_id: p["transferId"] == t and not p["done"])
    os.kill(server.proc.pid, signal.SIGSTOP)
    try:
        # What the sockets held is moved first; the cancels come once both
        # transfers wait on the silent server.
        def progress():
            return len([e for e in host.events("ftp:transfer_progress") if e["payload"]["transferId"] in ("fd", "fu")])
        seen, still_since = progress(), time.monotonic()
        while time.monotonic() - still_since < 2:
            time.sleep(0.2)
            if progress() != seen:
                seen, still_since = progress(), time.monotonic()
        start = time.monotonic()
        host.call("ftp_transfer_cancel", {"transferId": "fd"})
        host.call("ftp_transfer_cancel", {"transferId": "fu"})
        ev = final_event(host, "fd", timeout=120)
        assert (ev["canceled"], ev["error"]) == (True, None)
        # A store the server never confirms is no finished upload, canceled or not.
        ev = final_event(host, "fu", timeout=120)
        assert (ev["canceled"], ev["error"]) == (False, "upload finalize failed: Connection error: timed out")
        # At the latest the session's 30 s of the read or write in progress,
        # then only the short waits of the clean-up.
        assert time.monotonic() - start < 45
        assert not (tmp_path / "down.bin").exists()
    finally:
        os.kill(server.proc.pid, signal.SIGCONT)
