"""A NUL byte in a remote path through zolvet-host: servers read a path as a C
string, so "/keep.txt\\0.bak" would act on /keep.txt. Refused before anything
is sent, on FTP (proftpd, a peer recording every line) and SFTP (OpenSSH's
sftp-server, which would end the session)."""
import threading

import pytest

from ftp_fixtures import Proftpd, accept_next_prompt, hostile_peer, read_line, sshd  # noqa: F401
from http_fixtures import certs  # noqa: F401

FTP_NUL = "Invalid argument: a NUL byte cannot be sent in an FTP command"
SFTP_NUL = "Invalid argument: a NUL byte cannot be sent in an SFTP path"

# (command, arguments, the start of its usual failure text)
CASES = [
    ("ftp_delete", {"path": "/keep.txt\0.bak", "isDir": False}, "delete /keep.txt\0.bak failed: "),
    ("ftp_delete", {"path": "/dd\0/other", "isDir": True}, "list /dd\0/other failed: "),
    ("ftp_rename", {"from": "/keep2.txt\0.x", "to": "/moved.txt"}, "rename /keep2.txt\0.x -> /moved.txt failed: "),
    ("ftp_rename", {"from": "/keep.txt", "to": "/keep2.txt\0.x"}, "rename /keep.txt -> /keep2.txt\0.x failed: "),
    ("ftp_mkdir", {"path": "/dd\0/new"}, "mkdir /dd\0/new failed: "),
    ("ftp_list_dir", {"path": "/dd\0/x"}, "list /dd\0/x failed: "),
    ("ftp_read_text", {"path": "/keep.txt\0.x"}, "read /keep.txt\0.x failed: "),
    ("ftp_write_text", {"path": "/keep.txt\0.x", "content": "t"}, "write /keep.txt\0.x failed: "),
]


def plant(put):
    put("keep.txt", b"keep")
    put("keep2.txt", b"keep2")
    put("dd/inner.txt", b"inner")


def untouched(root):
    assert (root / "keep.txt").read_bytes() == b"keep"
    assert (root / "keep2.txt").read_bytes() == b"keep2"
    assert (root / "dd" / "inner.txt").read_bytes() == b"inner"
    assert sorted(p.name for p in root.iterdir()) == ["dd", "keep.txt", "keep2.txt"]


def test_proftpd_never_receives_a_nul(start_host, tmp_path, certs):
    server = Proftpd(tmp_path / "proftpd", certs)
    try:
        plant(server.put)
        host = start_host()
        host.call("ftp_connect", server.connect_args(protocol="ftp"))
        for cmd, args, prefix in CASES:
            assert host.error_of(cmd, {"connId": "p1", **args}) == prefix + FTP_NUL, (cmd, args)
        untouched(server.root)
        # The session still serves.
        assert {e["name"] for e in host.call("ftp_list_dir", {"connId": "p1", "path": "/"})} == \
            {"dd", "keep.txt", "keep2.txt"}
    finally:
        server.stop()


def test_a_recording_peer_sees_no_line_with_a_nul(host, hostile_peer):
    lines = []
    lock = threading.Lock()

    def script(conn):
        conn.sendall(b"220 hi\r\n")
        while True:
            line = read_line(conn)
            with lock:
                lines.append(line)
            if line.startswith("USER"):
                conn.sendall(b"230 in\r\n")
            elif line.startswith("PWD"):
                conn.sendall(b'257 "/"\r\n')
            else:
                conn.sendall(b"200 ok\r\n")

    peer = hostile_peer(script)
    host.call("ftp_connect", {"connId": "h", "protocol": "ftp", "host": "127.0.0.1", "port": peer.port,
                              "username": "u"})
    for cmd, args, prefix in CASES:
        assert host.error_of(cmd, {"connId": "h", **args}) == prefix + FTP_NUL, (cmd, args)
    with lock:
        assert not [line for line in lines if "\0" in line]
        assert not [line for line in lines if line.split(" ")[0] in ("DELE", "RNFR", "RNTO", "MKD", "RMD", "RETR",
                                                                      "STOR", "LIST", "MLSD", "CWD")]


def test_sftp_refuses_a_nul_and_the_session_keeps_serving(host, sshd):
    plant(sshd.put)
    call = host.send("ftp_connect", sshd.connect_args())
    accept_next_prompt(host, sshd)
    assert "ok" in host.answer(call)
    root = str(sshd.root)
    for cmd, args, _ in CASES:
        args = {k: (root + v if isinstance(v, str) and v.startswith("/") else v) for k, v in args.items()}
        err = host.error_of(cmd, {"connId": "s1", **args})
        assert err.endswith(SFTP_NUL), (cmd, err)
    untouched(sshd.root)
    # sftp-server still runs: the next command answers at once, not after the session's time-out.
    listing = host.call("ftp_list_dir", {"connId": "s1", "path": root}, timeout=20)
    assert {e["name"] for e in listing} == {"dd", "keep.txt", "keep2.txt"}


@pytest.mark.parametrize("protocol", ["ftp", "sftp"])
def test_a_host_name_holding_a_nul_is_refused_before_connecting(host, hostile_peer, protocol):
    # The resolver would read "127.0.0.1\0.example.test" as 127.0.0.1: another host than the one named.
    peer = hostile_peer(lambda conn: conn.sendall(b"220 hi\r\n"))
    name = "127.0.0.1\0.example.test"
    err = host.error_of("ftp_connect", {"connId": "n", "protocol": protocol, "host": name, "port": peer.port,
                                        "username": "u", "password": "p"}, timeout=60)
    assert err.endswith(f"cannot resolve {name}:{peer.port}: a host name must not contain a NUL character"), err
    assert peer.conns == []
