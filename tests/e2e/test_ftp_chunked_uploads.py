"""Chunked uploads through zolvet-host: staged in a private file for FTP,
written straight through for SFTP; limits, cancel and session close."""
import base64
import os
import stat

import pytest

import conftest

from ftp_fixtures import Proftpd, accept_next_prompt, scripted_ftp, sshd  # noqa: F401
from http_fixtures import certs  # noqa: F401


def b64(data):
    return base64.b64encode(data).decode()


@pytest.fixture
def ftp_host(start_host, scripted_ftp, tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    server = scripted_ftp()
    host = start_host(env={"TMPDIR": str(temp)})
    host.call("ftp_connect", server.connect_args())
    return host, server, temp


def staged(temp, transfer_id, host):
    """An upload's staging file: named for its id and its host's process."""
    return temp / f"zolvet-ftp-upload-{transfer_id}.{host.proc.pid}.part"


def final(host, tid):
    return host.wait_event("ftp:transfer_progress", lambda p: p["transferId"] == tid and p["done"])["payload"]


def test_ftp_chunked_upload_is_staged_privately_and_sent_on_finish(ftp_host, tmp_path):
    host, server, temp = ftp_host
    # Someone else's link where the staging file will go: it is replaced,
    # never written through.
    victim = tmp_path / "victim"
    victim.write_bytes(b"untouched")
    staging = staged(temp, "up-1", host)
    os.symlink(victim, staging)
    # A small piece first: the room kept between pieces must grow for the next.
    pieces = [os.urandom(1000), os.urandom(4 * 1024 * 1024), b"", os.urandom(1000)]
    host.call("ftp_upload_begin", {"connId": "c1", "transferId": "up-1", "remotePath": "/dropped.bin",
                                   "size": 999})
    st = os.lstat(staging)
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
    assert victim.read_bytes() == b"untouched"
    for piece in pieces:
        assert host.call("ftp_upload_chunk", {"transferId": "up-1", "dataBase64": b64(piece)}) is None
    # A piece is written while the next one arrives: an empty piece answers
    # once every piece before it is in the file.
    assert host.call("ftp_upload_chunk", {"transferId": "up-1", "dataBase64": ""}) is None
    assert staging.read_bytes() == b"".join(pieces)
    assert host.call("ftp_upload_finish", {"transferId": "up-1"}) is None
    ev = final(host, "up-1")
    size = sum(map(len, pieces))
    assert (ev["kind"], ev["name"], ev["transferred"], ev["total"], ev["error"], ev["canceled"]) == \
        ("upload", "dropped.bin", size, size, None, False)
    assert (server.root / "dropped.bin").read_bytes() == b"".join(pieces)
    assert not staging.exists() and victim.read_bytes() == b"untouched"
    assert host.error_of("ftp_upload_finish", {"transferId": "up-1"}) == "unknown transfer: up-1"


def test_refusals_of_the_chunk_commands(ftp_host):
    host, server, temp = ftp_host
    begin = {"connId": "c1", "remotePath": "/x", "size": 1}
    for bad in ["a.b", "a/b", "a\\b", "a b", "ä", "", "x" * 129]:
        assert host.error_of("ftp_upload_begin", {**begin, "transferId": bad}) == "invalid transfer id", bad
    assert host.error_of("ftp_upload_begin", {**begin, "connId": "nope", "transferId": "ok"}) == "not connected: nope"
    for good in ["x", "y" * 128, "0b5f1f6e-9a57-4b8e-8d4c-3f2d7c1a9e10"]:
        host.call("ftp_upload_begin", {**begin, "transferId": good})
    assert host.error_of("ftp_upload_begin", {**begin, "transferId": "x"}) == "transfer id already active: x"
    chunk = {"transferId": "x"}
    args_error = "invalid args `dataBase64` for command `ftp_upload_chunk`: "
    cases = [
        ({"transferId": "never", "dataBase64": ""}, "unknown transfer: never"),
        # The arguments are decoded before anything else, in their order.
        ({"transferId": "never"}, args_error + "command ftp_upload_chunk missing required key dataBase64"),
        ({"transferId": "never", "dataBase64": None}, args_error + "invalid type: null, expected a string"),
        ({**chunk, "dataBase64": 7}, args_error + "invalid type: integer `7`, expected a string"),
        ({"transferId": 7, "dataBase64": 7}, "invalid args `transferId` for command `ftp_upload_chunk`: "),
        ({**chunk, "dataBase64": "QQ"}, "chunk base64 invalid: "),
        ({**chunk, "dataBase64": "QR=="}, "chunk base64 invalid: "),
        ({**chunk, "dataBase64": "QQ== "}, "chunk base64 invalid: "),
        ({**chunk, "dataBase64": "-_8="}, "chunk base64 invalid: "),
        ({**chunk, "dataBase64": b64(b"z" * (4 * 1024 * 1024 + 1))}, "chunk too large: 4194305 bytes (max 4194304)"),
    ]
    for args, expected in cases:
        assert host.error_of("ftp_upload_chunk", args).startswith(expected), args
    # A refused chunk leaves the upload open.
    assert host.call("ftp_upload_chunk", {**chunk, "dataBase64": b64(b"ok")}) is None
    assert host.call("ftp_upload_chunk", {**chunk, "dataBase64": ""}) is None
    assert staged(temp, "x", host).read_bytes() == b"ok"

    # Cancel: one final event, the staging file gone, later chunks refused.
    assert host.call("ftp_transfer_cancel", {"transferId": "x"}) is None
    ev = final(host, "x")
    assert (ev["transferred"], ev["total"], ev["canceled"], ev["error"]) == (2, 1, True, None)
    assert host.error_of("ftp_upload_chunk", {**chunk, "dataBase64": ""}) in \
        ("unknown transfer: x", "transfer canceled")
    assert not staged(temp, "x", host).exists()

    # Closing the session drops its open uploads without an event.
    host.call("ftp_disconnect", {"connId": "c1"})
    assert host.error_of("ftp_upload_chunk", {"transferId": "y" * 128, "dataBase64": ""}) == \
        "unknown transfer: " + "y" * 128
    assert sorted(p.name for p in temp.iterdir()) == []
    done = [e for e in host.events("ftp:transfer_progress") if e["payload"]["done"]]
    assert done == []


def test_a_piece_that_cannot_be_staged_fails_the_next_chunk_and_the_finish(start_host, scripted_ftp, tmp_path,
                                                                           monkeypatch):
    """Pieces are staged while the next one arrives, so a failed write is
    answered by the next call: every later chunk and the finish report it,
    and nothing of the broken file reaches the server."""
    temp = tmp_path / "temp"
    temp.mkdir()
    server = scripted_ftp()
    # The host's files may grow to 3 MiB: the second 2 MiB piece is cut, and
    # with SIGXFSZ ignored the write fails instead of ending the host.
    wrapper = tmp_path / "host-3mib-files.py"
    wrapper.write_text("#!/usr/bin/python3\nimport os, resource, signal, sys\n"
                       "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                       "hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]\n"
                       "resource.setrlimit(resource.RLIMIT_FSIZE, (3 * 1024 * 1024, hard))\n"
                       f"os.execv({conftest.HOST!r}, [{conftest.HOST!r}, *sys.argv[1:]])\n")
    wrapper.chmod(0o755)
    monkeypatch.setattr(conftest, "HOST", str(wrapper))
    host = start_host(env={"TMPDIR": str(temp)})
    host.call("ftp_connect", server.connect_args())
    piece = os.urandom(2 * 1024 * 1024)
    host.call("ftp_upload_begin", {"connId": "c1", "transferId": "full", "remotePath": "/full.bin",
                                   "size": 3 * len(piece)})
    chunk = {"transferId": "full", "dataBase64": b64(piece)}
    assert host.call("ftp_upload_chunk", chunk) is None
    assert host.call("ftp_upload_chunk", chunk) is None  # accepted; its write is cut short
    failed = "buffering chunk failed: " + os.strerror(27)  # EFBIG
    assert host.error_of("ftp_upload_chunk", chunk) == failed
    assert host.error_of("ftp_upload_chunk", {"transferId": "full", "dataBase64": ""}) == failed
    assert host.error_of("ftp_upload_finish", {"transferId": "full"}) == failed
    ev = final(host, "full")
    assert (ev["error"], ev["canceled"], ev["transferred"]) == (failed, False, 2 * len(piece))
    assert not (server.root / "full.bin").exists()
    assert list(temp.iterdir()) == []
    assert host.error_of("ftp_upload_finish", {"transferId": "full"}) == "unknown transfer: full"


@pytest.mark.parametrize("way", ["cancel", "disconnect", "exit"])
def test_an_upload_given_up_while_its_last_piece_is_written(ftp_host, way):
    """A chunk answers before its piece is in the file, so the upload may be
    given up while that write runs: the staging file goes at once, and the
    same identifier then starts again on a clean file."""
    host, server, temp = ftp_host
    piece = os.urandom(4 * 1024 * 1024)
    begin = {"connId": "c1", "transferId": "g", "remotePath": "/g.bin", "size": len(piece)}
    host.call("ftp_upload_begin", begin)
    assert host.call("ftp_upload_chunk", {"transferId": "g", "dataBase64": b64(piece)}) is None
    if way == "exit":
        assert host.close() == 0
        assert list(temp.iterdir()) == []
        return
    if way == "cancel":
        host.call("ftp_transfer_cancel", {"transferId": "g"})
        assert final(host, "g")["canceled"] is True
    else:
        host.call("ftp_disconnect", {"connId": "c1"})
        host.call("ftp_connect", server.connect_args())
    assert list(temp.iterdir()) == []
    host.call("ftp_upload_begin", begin)
    assert host.call("ftp_upload_chunk", {"transferId": "g", "dataBase64": b64(piece[:1000])}) is None
    assert host.call("ftp_upload_finish", {"transferId": "g"}) is None
    assert (server.root / "g.bin").read_bytes() == piece[:1000]
    assert list(temp.iterdir()) == []


@pytest.mark.parametrize("way", ["exit", "disconnect", "disconnect_all"])
def test_an_upload_given_up_while_chunk_calls_are_in_flight(ftp_host, way):
    """The interface sends pieces without waiting for each answer, and the
    user quits or disconnects meanwhile: an upload whose slot a chunk call
    holds at that moment is given up once the call lets go, so its staging
    file never outlives the upload."""
    host, server, temp = ftp_host
    piece = b64(os.urandom(4 * 1024 * 1024))
    host.call("ftp_upload_begin", {"connId": "c1", "transferId": "f", "remotePath": "/f.bin", "size": 1})
    calls = [host.send("ftp_upload_chunk", {"transferId": "f", "dataBase64": piece}) for _ in range(3)]
    if way == "exit":
        assert host.close() == 0
        assert list(temp.iterdir()) == []
        return
    host.call("ftp_disconnect_all" if way == "disconnect_all" else "ftp_disconnect", {} if way == "disconnect_all"
              else {"connId": "c1"})
    for call in calls:
        host.answer(call)
    assert host.error_of("ftp_upload_finish", {"transferId": "f"}) in ("unknown transfer: f",
                                                                      "no chunked upload in progress")
    assert list(temp.iterdir()) == []
    assert not (server.root / "f.bin").exists()


def test_sftp_chunked_upload_and_cancel(host, sshd):
    call = host.send("ftp_connect", sshd.connect_args())
    accept_next_prompt(host, sshd)
    assert "ok" in host.answer(call)
    data = os.urandom(3 * 1024 * 1024)
    host.call("ftp_upload_begin", {"connId": "s1", "transferId": "s", "remotePath": f"{sshd.root}/d.bin",
                                   "size": len(data) + 10})
    for i in range(0, len(data), 1024 * 1024):
        host.call("ftp_upload_chunk", {"transferId": "s", "dataBase64": b64(data[i:i + 1024 * 1024])})
    host.call("ftp_upload_finish", {"transferId": "s"})
    ev = final(host, "s")
    assert (ev["transferred"], ev["total"], ev["error"]) == (len(data), len(data) + 10, None)
    assert (sshd.root / "d.bin").read_bytes() == data

    host.call("ftp_upload_begin", {"connId": "s1", "transferId": "c", "remotePath": f"{sshd.root}/c.bin",
                                   "size": 5})
    host.call("ftp_upload_chunk", {"transferId": "c", "dataBase64": b64(b"abc")})
    host.call("ftp_transfer_cancel", {"transferId": "c"})
    ev = final(host, "c")
    assert (ev["transferred"], ev["canceled"]) == (3, True)
    assert not (sshd.root / "c.bin").exists()

    # An upload still open at the end of input does not keep the host alive.
    host.call("ftp_upload_begin", {"connId": "s1", "transferId": "open", "remotePath": f"{sshd.root}/o.bin",
                                   "size": 5})
    host.call("ftp_upload_chunk", {"transferId": "open", "dataBase64": b64(b"ab")})
    assert host.close(timeout=30) == 0, host.proc.stderr.read()[-3000:]


def test_start_up_removes_what_a_killed_run_staged(start_host, tmp_path, certs):
    """A run killed between its chunks and its finish leaves the user's bytes
    in the temporary folder; the next start removes them, while the live
    upload of another instance running on the same folder keeps its file."""
    temp = tmp_path / "temp"
    temp.mkdir()
    server = Proftpd(tmp_path / "proftpd", certs)
    try:
        def started(name):
            (tmp_path / name).mkdir()
            host = start_host(env={"TMPDIR": str(temp), "SSL_CERT_FILE": str(certs.ca)}, home=tmp_path / name)
            host.call("ftp_connect", server.connect_args(protocol="ftps"))
            return host

        piece = os.urandom(1024 * 1024)
        other = started("other")
        other.call("ftp_upload_begin", {"connId": "p1", "transferId": "live-1", "remotePath": "/live.bin",
                                        "size": len(piece)})
        other.call("ftp_upload_chunk", {"transferId": "live-1", "dataBase64": b64(piece)})
        for round_ in range(3):
            killed = started(f"killed-{round_}")
            killed.call("ftp_upload_begin", {"connId": "p1", "transferId": f"k{round_}", "remotePath": "/k.bin",
                                             "size": len(piece)})
            killed.call("ftp_upload_chunk", {"transferId": f"k{round_}", "dataBase64": b64(piece)})
            killed.call("ftp_upload_chunk", {"transferId": f"k{round_}", "dataBase64": ""})
            assert staged(temp, f"k{round_}", killed).stat().st_size == len(piece)
            killed.proc.kill()
            killed.proc.wait()
            restarted = start_host(env={"TMPDIR": str(temp)}, home=tmp_path / f"killed-{round_}")
            assert restarted.call("ftp_check", {"connId": "p1"}) is False  # started, nothing connected
            assert sorted(p.name for p in temp.iterdir()) == [staged(temp, "live-1", other).name]
            restarted.close()
        # The other instance's upload was left alone and still finishes.
        assert other.call("ftp_upload_finish", {"transferId": "live-1"}) is None
        assert final(other, "live-1")["error"] is None
        assert (server.root / "live.bin").read_bytes() == piece
        assert list(temp.iterdir()) == []
    finally:
        server.stop()
