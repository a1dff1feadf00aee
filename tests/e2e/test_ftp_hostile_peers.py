"""The FTP client against hostile input and peers through zolvet-host: line
breaks in command arguments, a download target that is a link, FIFOs to
upload, servers that answer without end, stall a transfer or send a huge
listing."""
import os
import socket
import threading
import time

import pytest

from ftp_fixtures import hostile_peer, read_line, scripted_ftp  # noqa: F401

KEYS = ["transferId", "connId", "kind", "name", "transferred", "total", "done", "error", "canceled"]
LINE_BREAK = "Invalid argument: a line break (CR or LF) cannot be sent in an FTP command"


def final_event(host, transfer_id, timeout=60):
    ev = host.wait_event("ftp:transfer_progress",
                         lambda p: p["transferId"] == transfer_id and p["done"], timeout)["payload"]
    assert list(ev) == KEYS
    return ev


class DataPort:
    """A passive data port of a hostile peer; `reply` is its PASV answer."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        port = self.sock.getsockname()[1]
        self.reply = f"227 Entering Passive Mode (127,0,0,1,{port // 256},{port % 256})\r\n".encode()

    def close(self):
        self.sock.close()


def serve(conn, data, on_command):
    """A logged-in control connection: `on_command(line)` answers what it
    takes (True), the rest gets the usual short answers."""
    conn.sendall(b"220 hi\r\n")
    while True:
        line = read_line(conn)
        if on_command(line):
            continue
        if line.startswith("USER"):
            conn.sendall(b"230 in\r\n")
        elif line.startswith("PWD"):
            conn.sendall(b'257 "/"\r\n')
        elif line.startswith("PASV"):
            conn.sendall(data.reply)
        elif line.startswith("ABOR"):
            conn.sendall(b"426 cut\r\n226 aborted\r\n")
        else:
            conn.sendall(b"200 ok\r\n")


def connect(host, peer, conn_id="h"):
    host.call("ftp_connect", {"connId": conn_id, "protocol": "ftp", "host": "127.0.0.1", "port": peer.port,
                              "username": "u"})


def test_line_breaks_in_arguments_are_refused_before_sending(host, scripted_ftp, tmp_path):
    server = scripted_ftp()
    for name in ["victim.txt", "other.txt", "a.txt"]:
        (server.root / name).write_bytes(b"keep")
    (server.root / "up").mkdir()
    host.call("ftp_connect", server.connect_args())
    # A legal Linux file name, as an archive may hold one.
    local = tmp_path / "local"
    local.mkdir()
    sneaky = "x\r\nDELE victim.txt"
    (local / sneaky).write_bytes(b"data")
    assert host.call("ftp_upload", {"connId": "c1", "transferId": "u", "localPath": str(local / sneaky),
                                    "remotePath": "/up/" + sneaky}) is None
    ev = final_event(host, "u")
    assert (ev["error"], ev["canceled"]) == (f"cannot open /up/{sneaky} for write: {LINE_BREAK}", False)
    assert host.call("ftp_download", {"connId": "c1", "transferId": "d", "remotePath": "/a\nDELE other.txt",
                                      "localPath": str(local / "d.txt")}) is None
    assert final_event(host, "d")["error"] == f"cannot read /a\nDELE other.txt: {LINE_BREAK}"
    refusals = [
        ("ftp_mkdir", {"path": "/d\r\nDELE other.txt"}, "mkdir /d\r\nDELE other.txt failed: "),
        ("ftp_delete", {"path": "/a.txt\rDELE other.txt", "isDir": False}, "delete /a.txt\rDELE other.txt failed: "),
        ("ftp_delete", {"path": "/up\nDELE other.txt", "isDir": True}, "list /up\nDELE other.txt failed: "),
        ("ftp_rename", {"from": "/a.txt", "to": "/b\r\nDELE other.txt"},
         "rename /a.txt -> /b\r\nDELE other.txt failed: "),
        ("ftp_list_dir", {"path": "/\r\nDELE other.txt"}, "list /\r\nDELE other.txt failed: "),
        ("ftp_read_text", {"path": "/a.txt\nDELE other.txt"}, "read /a.txt\nDELE other.txt failed: "),
        ("ftp_write_text", {"path": "/n\r\nDELE other.txt", "content": "t"}, "write /n\r\nDELE other.txt failed: "),
    ]
    for cmd, args, prefix in refusals:
        assert host.error_of(cmd, {"connId": "c1", **args}) == prefix + LINE_BREAK, cmd
    # Nothing ran on the server, the rename's RNFR neither; the session still serves.
    assert sorted(p.name for p in server.root.iterdir()) == ["a.txt", "other.txt", "up", "victim.txt"]
    assert list((server.root / "up").iterdir()) == []
    assert host.call("ftp_rename", {"connId": "c1", "from": "/a.txt", "to": "/b.txt"}) is None
    assert (server.root / "b.txt").read_bytes() == b"keep"


def test_download_target_is_judged_where_it_leads(host, scripted_ftp, tmp_path):
    server = scripted_ftp()
    (server.root / "notes.txt").write_bytes(b"server bytes")
    host.call("ftp_connect", server.connect_args())
    chosen, other = tmp_path / "chosen", tmp_path / "other"
    (chosen / "sub").mkdir(parents=True)
    other.mkdir()
    (other / "victim.txt").write_bytes(b"victim")
    os.symlink(other / "victim.txt", chosen / "notes.txt")
    err = host.error_of("ftp_download", {"connId": "c1", "transferId": "out", "remotePath": "/notes.txt",
                                         "localPath": str(chosen / "notes.txt"), "localDir": str(chosen)})
    assert err == f"download destination {chosen / 'notes.txt'} is outside the selected local folder"
    assert (other / "victim.txt").read_bytes() == b"victim"
    assert sorted(p.name for p in other.iterdir()) == ["victim.txt"]
    # A link that stays inside the folder still works: its file gets the bytes.
    (chosen / "sub" / "real.txt").write_bytes(b"old")
    os.symlink(chosen / "sub" / "real.txt", chosen / "inner.txt")
    assert host.call("ftp_download", {"connId": "c1", "transferId": "in", "remotePath": "/notes.txt",
                                      "localPath": str(chosen / "inner.txt"), "localDir": str(chosen)}) is None
    assert final_event(host, "in")["error"] is None
    assert (chosen / "sub" / "real.txt").read_bytes() == b"server bytes"
    assert (chosen / "inner.txt").is_symlink()


def test_upload_of_a_fifo_is_refused_and_frees_the_runtime(host, scripted_ftp, tmp_path):
    server = scripted_ftp()
    host.call("ftp_connect", server.connect_args())
    pipes = []
    for i in range(6):
        pipes.append(tmp_path / f"pipe{i}")
        os.mkfifo(pipes[-1])
        assert host.call("ftp_upload", {"connId": "c1", "transferId": f"f{i}", "localPath": str(pipes[-1]),
                                        "remotePath": f"/p{i}"}) is None
    for i, pipe in enumerate(pipes):
        ev = final_event(host, f"f{i}", timeout=30)
        assert (ev["error"], ev["canceled"]) == (f"cannot open {pipe}: not a regular file", False)
    # Nothing is left waiting: a new session and the old one both answer.
    other = scripted_ftp()
    host.call("ftp_connect", other.connect_args(conn_id="c2"))
    assert host.call("ftp_list_dir", {"connId": "c1", "path": "/"}) == []


def test_endless_preliminary_replies_are_bounded(host, hostile_peer):
    """NOOP (the probe, 10 s) and MKD (30 s) answered by "150" every half
    second: each gives up at its limit instead of waiting for ever."""
    data = DataPort()

    def on_command(conn):
        def answer(line):
            if line.startswith("NOOP") or line.startswith("MKD"):
                while True:
                    conn.sendall(b"150 still working\r\n")
                    time.sleep(0.5)
            return False
        return answer

    probe = hostile_peer(lambda conn: serve(conn, data, on_command(conn)))
    folder = hostile_peer(lambda conn: serve(conn, data, on_command(conn)))
    connect(host, probe, "probe")
    connect(host, folder, "folder")
    started = time.monotonic()
    check = host.send("ftp_check", {"connId": "probe"})
    mkdir = host.send("ftp_mkdir", {"connId": "folder", "path": "/x"})
    assert host.answer(check, timeout=60)["ok"] is False
    assert time.monotonic() - started < 25
    assert host.wait_event("ftp:connection_lost")["payload"] == {"connId": "probe",
                                                                 "reason": "Connection error: timed out"}
    assert host.answer(mkdir, timeout=90)["err"] == "mkdir /x failed: Connection error: timed out"
    assert time.monotonic() - started < 55
    data.close()


@pytest.mark.parametrize("size_reply", [b"213 10\r\n", b"502 no SIZE\r\n"])
def test_endless_text_file_stops_past_the_limit(host, hostile_peer, size_reply):
    data = DataPort()
    sent = []

    def on_command(conn):
        def answer(line):
            if line.startswith("SIZE"):
                conn.sendall(size_reply)
            elif line.startswith("RETR"):
                d, _ = data.sock.accept()
                conn.sendall(b"150 here\r\n")

                def flood():
                    try:
                        while True:
                            d.sendall(b"x" * 65536)
                            sent.append(65536)
                    except OSError:
                        d.close()
                threading.Thread(target=flood, daemon=True).start()
            elif line.startswith("MKD"):
                conn.sendall(b'257 "/after" made\r\n')
            else:
                return False
            return True
        return answer

    peer = hostile_peer(lambda conn: serve(conn, data, on_command(conn)))
    connect(host, peer)
    err = host.error_of("ftp_read_text", {"connId": "h", "path": "/endless.txt"}, timeout=60)
    assert err == "too_large: /endless.txt is 2097153 bytes"
    # The session was left in order (ABOR) and still serves.
    assert host.call("ftp_mkdir", {"connId": "h", "path": "/after"}) is None
    assert sum(sent) < 64 * 1024 * 1024
    data.close()


def test_cancel_while_the_data_connection_is_silent(start_host, hostile_peer, tmp_path):
    """100,000 bytes after RETR, then nothing while the control connection
    still answers: a cancel ends the download as canceled within the data
    time-out (30 s), long before the 120 s stall rule, the old file kept."""
    data = DataPort()
    held = []

    def on_command(conn):
        def answer(line):
            if line.startswith("SIZE"):
                conn.sendall(b"213 1000000\r\n")
            elif line.startswith("RETR"):
                d, _ = data.sock.accept()
                held.append(d)
                conn.sendall(b"150 here\r\n")
                d.sendall(b"x" * 99_000)
                # The last bytes come later and in one piece, so that a
                # progress event shows every byte read.
                time.sleep(0.3)
                d.sendall(b"x" * 1_000)
            else:
                return False
            return True
        return answer

    peer = hostile_peer(lambda conn: serve(conn, data, on_command(conn)))
    host = start_host()
    connect(host, peer)
    local = tmp_path / "local"
    local.mkdir()
    target = local / "mine.bin"
    target.write_bytes(b"before")
    host.call("ftp_download", {"connId": "h", "transferId": "s", "remotePath": "/f", "localPath": str(target)})
    host.wait_event("ftp:transfer_progress",
                    lambda p: p["transferId"] == "s" and p["transferred"] == 100_000 and not p["done"])
    started = time.monotonic()
    host.call("ftp_transfer_cancel", {"transferId": "s"})
    ev = final_event(host, "s", timeout=75)
    assert (ev["canceled"], ev["error"], ev["transferred"]) == (True, None, 100_000)
    assert time.monotonic() - started < 60
    assert target.read_bytes() == b"before"
    assert sorted(p.name for p in local.iterdir()) == ["mine.bin"]
    host.call("ftp_mkdir", {"connId": "h", "path": "/after"})
    data.close()


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def test_large_listing_costs_a_few_times_its_size(host, hostile_peer):
    """64 MiB of one-letter lines: the listing is split in place, not copied
    line by line (that cost about 17 times the listing)."""
    data = DataPort()
    listing = b"a\n" * (32 * 1024 * 1024)

    def on_command(conn):
        def answer(line):
            if not line.startswith("LIST"):
                return False
            d, _ = data.sock.accept()
            conn.sendall(b"150 here\r\n")
            d.sendall(listing)
            d.close()
            conn.sendall(b"226 done\r\n")
            return True
        return answer

    peer = hostile_peer(lambda conn: serve(conn, data, on_command(conn)))
    connect(host, peer)
    before = peak_rss(host.proc.pid)
    # What is measured is the peak; the time only has to end on a loaded machine.
    assert host.call("ftp_list_dir", {"connId": "h", "path": "/"}, timeout=900) == []
    grown = peak_rss(host.proc.pid) - before
    assert grown < 8 * len(listing), f"peak grew by {grown >> 20} MiB"
    data.close()


def test_a_deletion_walk_keeps_one_listing_bound_however_deep(host, hostile_peer):
    """Every folder of the server holds a folder and 100 MiB of other lines:
    the listings open on the way down share one bound (256 MiB), so the
    third level is refused instead of the walk keeping 100 MiB per level."""
    data = DataPort()
    filler = b"x\r\n" * (100 * 1024 * 1024 // 3)
    listed = []

    def on_command(conn):
        def answer(line):
            if line.startswith("LIST"):
                listed.append(line)
                d, _ = data.sock.accept()
                conn.sendall(b"150 here\r\n")
                if len(listed) <= 6:
                    d.sendall(b"drwxr-xr-x 1 u g 0 Jan 01 2020 d\r\n" + filler)
                d.close()
                conn.sendall(b"226 done\r\n")
                return True
            if line.startswith(("RMD", "DELE")):
                conn.sendall(b"550 not here\r\n")
                return True
            return False
        return answer

    peer = hostile_peer(lambda conn: serve(conn, data, on_command(conn)))
    connect(host, peer)
    err = host.error_of("ftp_delete", {"connId": "h", "path": "/top", "isDir": True}, timeout=300)
    assert err == "list /top/d/d failed: Connection error: the listing is too large"
    assert len(listed) == 3
    data.close()
