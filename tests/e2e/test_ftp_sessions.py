"""FTP sessions through zolvet-host against a scripted pyftpdlib server and
hostile peers: connect failures, listings, file operations, health checks."""
import os
import time

import pytest

from conftest import HostError
from ftp_fixtures import hostile_peer, read_line, scripted_ftp  # noqa: F401


def names(listing):
    return [e["name"] for e in listing]


def test_connect_list_and_operate(host, scripted_ftp):
    server = scripted_ftp()
    (server.root / "b.txt").write_bytes(b"bb")
    (server.root / "a.txt").write_bytes(b"a")
    (server.root / "A").mkdir()
    (server.root / "Zeta").mkdir()
    (server.root / ".hidden").write_bytes(b"")
    assert host.call("ftp_connect", server.connect_args()) == {"home": "/"}

    listing = host.call("ftp_list_dir", {"connId": "c1", "path": "/"})
    assert names(listing) == ["A", "Zeta", ".hidden", "a.txt", "b.txt"]
    entry = listing[4]
    assert list(entry) == ["name", "path", "isDir", "size", "mtime", "permissions", "isSymlink"]
    assert entry["path"] == "/b.txt" and entry["size"] == 2 and entry["permissions"] is None
    assert abs(entry["mtime"] - int(os.stat(server.root / "b.txt").st_mtime)) <= 60
    assert names(host.call("ftp_list_dir", {"connId": "c1", "path": "/", "showHidden": True})) == names(listing)

    host.call("ftp_mkdir", {"connId": "c1", "path": "/new"})
    assert (server.root / "new").is_dir()
    err = host.error_of("ftp_mkdir", {"connId": "c1", "path": "/new"})
    assert err.startswith("mkdir /new failed: Invalid response: [550] "), err
    host.call("ftp_rename", {"connId": "c1", "from": "/a.txt", "to": "/new/a2.txt"})
    assert (server.root / "new" / "a2.txt").read_bytes() == b"a"
    err = host.error_of("ftp_rename", {"connId": "c1", "from": "/missing", "to": "/x"})
    assert err.startswith("rename /missing -> /x failed: Invalid response: [550] "), err
    host.call("ftp_delete", {"connId": "c1", "path": "/b.txt", "isDir": False})
    assert not (server.root / "b.txt").exists()
    assert host.error_of("ftp_chmod", {"connId": "c1", "path": "/A", "mode": 493}) == \
        "chmod is not supported for FTP connections"

    # A whole tree goes depth first.
    (server.root / "new" / "deep").mkdir()
    (server.root / "new" / "deep" / "f").write_bytes(b"f")
    host.call("ftp_delete", {"connId": "c1", "path": "/new", "isDir": True})
    assert not (server.root / "new").exists()

    assert host.call("ftp_check", {"connId": "c1"}) is True
    assert host.call("ftp_disconnect", {"connId": "c1"}) is None
    assert host.error_of("ftp_list_dir", {"connId": "c1", "path": "/"}) == "not connected: c1"
    assert host.call("ftp_disconnect", {"connId": "unknown"}) is None
    assert host.call("ftp_check", {"connId": "c1"}) is False


def test_tree_deletion_stops_at_the_first_failure(host, scripted_ftp):
    server = scripted_ftp("--no-hidden", "--refuse-dele", "/x")
    (server.root / "d" / "sub").mkdir(parents=True)
    (server.root / "d" / "seen").write_bytes(b"")
    (server.root / "d" / "sub" / "x").write_bytes(b"")
    host.call("ftp_connect", server.connect_args())
    # The server refuses "-a": the plain listing is given instead.
    assert names(host.call("ftp_list_dir", {"connId": "c1", "path": "/d", "showHidden": True})) == ["sub", "seen"]
    err = host.error_of("ftp_delete", {"connId": "c1", "path": "/d", "isDir": True})
    assert err == "delete /d/sub/x failed: Invalid response: [550] Not allowed.", err
    assert (server.root / "d" / "sub" / "x").exists()


@pytest.mark.parametrize("args, expected", [
    ({"protocol": "FTP"}, "unknown protocol: FTP"),
    ({"protocol": "ftp "}, "unknown protocol: ftp "),
    ({"password": "wrong"}, "ftp login failed: Invalid response: [530] "),
])
def test_connect_refusals(host, scripted_ftp, args, expected):
    server = scripted_ftp()
    assert host.call("ftp_connect", server.connect_args()) == {"home": "/"}
    err = host.error_of("ftp_connect", server.connect_args(**args))
    assert err.startswith(expected), err
    still_there = args.get("protocol") not in (None, "ftp")
    # A wrong protocol touches nothing; a failed connect leaves no session.
    if still_there:
        assert host.call("ftp_check", {"connId": "c1"}) is True
    else:
        assert host.error_of("ftp_list_dir", {"connId": "c1", "path": "/"}) == "not connected: c1"


def test_connect_to_closed_port(host):
    s = __import__("socket").socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    err = host.error_of("ftp_connect", {"connId": "c", "protocol": "ftp", "host": "127.0.0.1", "port": port,
                                        "username": "u"})
    assert err == f"cannot connect to 127.0.0.1:{port}: Connection refused"


def test_server_quirks_still_connect(host, scripted_ftp):
    server = scripted_ftp("--no-type", "--no-pwd", "--dos")
    (server.root / "folder").mkdir()
    (server.root / "file.bin").write_bytes(b"x" * 1234)
    assert host.call("ftp_connect", server.connect_args()) == {"home": "/"}
    listing = host.call("ftp_list_dir", {"connId": "c1", "path": "/srv/"}) if False else \
        host.call("ftp_list_dir", {"connId": "c1", "path": "/"})
    assert [(e["name"], e["isDir"], e["size"]) for e in listing] == [("folder", True, 0), ("file.bin", False, 1234)]


def test_data_connection_goes_to_the_control_peer(host, scripted_ftp):
    # The server names another loopback address in its PASV reply; nothing
    # listens there, so only a client that keeps to its peer lists.
    server = scripted_ftp("--masquerade", "127.0.0.2")
    (server.root / "f").write_bytes(b"")
    host.call("ftp_connect", server.connect_args())
    assert names(host.call("ftp_list_dir", {"connId": "c1", "path": "/"})) == ["f"]


@pytest.mark.parametrize("given", ["::1", "[::1]"])
def test_ipv6_control_connection_uses_extended_passive_mode(host, scripted_ftp, given):
    # PASV cannot name an IPv6 address; EPSV names only the port.
    server = scripted_ftp("--ipv6")
    (server.root / "six").write_bytes(b"")
    assert host.call("ftp_connect", server.connect_args(host=given)) == {"home": "/"}
    assert names(host.call("ftp_list_dir", {"connId": "c1", "path": "/"})) == ["six"]


def test_lost_session_is_reported(host, scripted_ftp):
    server = scripted_ftp()
    host.call("ftp_connect", server.connect_args())
    server.kill()
    assert host.call("ftp_check", {"connId": "c1"}) is False
    ev = host.wait_event("ftp:connection_lost")
    assert ev["payload"]["connId"] == "c1" and ev["payload"]["reason"].startswith("Connection error: ")
    assert host.error_of("ftp_list_dir", {"connId": "c1", "path": "/"}) == "not connected: c1"


def test_reconnect_while_busy(host, hostile_peer, scripted_ftp):
    # The old session hangs inside a listing; a reconnect under the same id
    # sends nothing on it and serves the next commands.
    def stalls_in_list(conn):
        conn.sendall(b"220 hi\r\n")
        while True:
            line = read_line(conn)
            if line.startswith("USER"):
                conn.sendall(b"331 pw\r\n")
            elif line.startswith("PASS"):
                conn.sendall(b"230 in\r\n")
            elif line.startswith("PWD"):
                conn.sendall(b'257 "/"\r\n')
            elif line.startswith("PASV"):
                pass  # never answers
            else:
                conn.sendall(b"200 ok\r\n")

    peer = hostile_peer(stalls_in_list)
    host.call("ftp_connect", {"connId": "c1", "protocol": "ftp", "host": "127.0.0.1", "port": peer.port,
                              "username": "u"})
    busy = host.send("ftp_list_dir", {"connId": "c1", "path": "/"})
    time.sleep(0.2)  # let the listing take the session's lock
    server = scripted_ftp()
    assert host.call("ftp_connect", server.connect_args()) == {"home": "/"}
    assert host.call("ftp_list_dir", {"connId": "c1", "path": "/"}) == []
    assert not host.answered(busy)


@pytest.mark.parametrize("greeting, expected", [
    (b"220 " + b"x" * 100000 + b"\r\n", "Response contains an invalid syntax"),
    (b"hello there\r\n", "Response contains an invalid syntax"),
    (b"", "Connection error: "),
])
def test_hostile_greetings(host, hostile_peer, greeting, expected):
    def script(conn):
        conn.sendall(greeting)
        conn.close()

    peer = hostile_peer(script)
    err = host.error_of("ftp_connect", {"connId": "h", "protocol": "ftp", "host": "127.0.0.1", "port": peer.port,
                                        "username": "u"})
    assert err.startswith(f"ftp connect to 127.0.0.1:{peer.port} failed: {expected}"), err[:200]


def test_broken_listing_lines_are_skipped(host, hostile_peer):
    import socket as socketmod
    data = socketmod.socket()
    data.bind(("127.0.0.1", 0))
    data.listen(1)
    port = data.getsockname()[1]

    def script(conn):
        conn.sendall(b"220 hi\r\n")
        while True:
            line = read_line(conn)
            if line.startswith("USER"):
                conn.sendall(b"230 in\r\n")
            elif line.startswith("PWD"):
                conn.sendall(b'257 "/home"\r\n')
            elif line.startswith("PASV"):
                conn.sendall(f"227 Entering Passive Mode (127,0,0,1,{port // 256},{port % 256})\r\n".encode())
            elif line.startswith("LIST"):
                d, _ = data.accept()
                conn.sendall(b"150 here\r\n")
                d.sendall(b"total 48\r\n\x00\xff garbage\r\n"
                          b"-rw-r--r-- 1 o g 5 Jan 02 1969 old\r\n"
                          b"lrwxrwxrwx 1 o g 4 Mar 03 2021 link -> /etc\r\n"
                          b"-rw-r--r-- 1 o g 7 Mar 03 2021 C:evil\r\n"
                          b"-rw-r--r-- 1 o g 7 Mar 03 2021 9:fine\r\n"
                          b"-rw-r--r-- 1 o g 7 Mar 03 2021 caf\xe9 \"q\"\r\n")
                d.close()
                conn.sendall(b"226 done\r\n")
            else:
                conn.sendall(b"200 ok\r\n")

    peer = hostile_peer(script)
    assert host.call("ftp_connect", {"connId": "h", "protocol": "ftp", "host": "127.0.0.1", "port": peer.port,
                                     "username": "u"}) == {"home": "/home"}
    listing = host.call("ftp_list_dir", {"connId": "h", "path": "/home"})
    assert [(e["name"], e["isSymlink"], e["isDir"], e["mtime"]) for e in listing] == [
        ("9:fine", False, False, 1614729600), ("caf\ufffd \"q\"", False, False, 1614729600),
        ("link", True, False, 1614729600), ("old", False, False, None)]
    data.close()


def test_health_loop_finds_a_dead_idle_session(host, scripted_ftp):
    live = scripted_ftp()
    dead = scripted_ftp()
    host.call("ftp_connect", live.connect_args(conn_id="live"))
    host.call("ftp_connect", dead.connect_args(conn_id="dead"))
    dead.kill()
    # No command asks: the 20-second sweep notices by itself.
    ev = host.wait_event("ftp:connection_lost", timeout=60)
    assert ev["payload"]["connId"] == "dead"
    assert host.call("ftp_check", {"connId": "live"}) is True
    assert host.events("ftp:connection_lost") == []


def test_silent_server_costs_one_bounded_call(host, hostile_peer):
    # Greets, then never answers: the login waits its 30 s and fails.
    def silent(conn):
        conn.sendall(b"220 hi\r\n")
        while conn.recv(1024):
            pass

    peer = hostile_peer(silent)
    started = time.monotonic()
    err = host.error_of("ftp_connect", {"connId": "s", "protocol": "ftp", "host": "127.0.0.1", "port": peer.port,
                                        "username": "u"}, timeout=90)
    assert err == "ftp login failed: Connection error: timed out"
    assert time.monotonic() - started < 60


def test_exit_with_open_and_busy_sessions_is_clean(host, scripted_ftp, hostile_peer):
    server = scripted_ftp()
    host.call("ftp_connect", server.connect_args())

    def silent(conn):
        conn.sendall(b"220 hi\r\n230 in\r\n")
        while conn.recv(1024):
            pass

    peer = hostile_peer(silent)
    host.send("ftp_connect", {"connId": "busy", "protocol": "ftp", "host": "127.0.0.1", "port": peer.port,
                              "username": "u"})
    started = time.monotonic()
    assert host.close() == 0
    assert time.monotonic() - started < 10


def test_disconnect_all_sends_quit_to_idle_sessions(host, scripted_ftp, hostile_peer):
    quits = []

    def records_quit(conn):
        conn.sendall(b"220 hi\r\n")
        while True:
            line = read_line(conn)
            if line.startswith("USER"):
                conn.sendall(b"230 in\r\n")
            elif line.startswith("PWD"):
                conn.sendall(b'257 "/"\r\n')
            elif line.startswith("QUIT"):
                quits.append(line)
                conn.sendall(b"221 bye\r\n")
                return
            else:
                conn.sendall(b"200 ok\r\n")

    peer = hostile_peer(records_quit)
    server = scripted_ftp()
    host.call("ftp_connect", {"connId": "a", "protocol": "ftp", "host": "127.0.0.1", "port": peer.port,
                              "username": "u"})
    host.call("ftp_connect", server.connect_args(conn_id="b"))
    assert host.call("ftp_disconnect_all") is None
    for conn_id in ("a", "b"):
        assert host.error_of("ftp_list_dir", {"connId": conn_id, "path": "/"}) == f"not connected: {conn_id}"
    assert quits == ["QUIT"]
