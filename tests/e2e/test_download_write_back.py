"""Downloads start the local file's write-back as the bytes arrive and flush
it once, at the end, before it takes its name: seen in the host's system
calls (strace on every thread) while it downloads from proftpd and from
OpenSSH's sftp-server, and while it spools a large HTTP response from nginx."""
import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from ftp_fixtures import Proftpd, accept_next_prompt, sshd  # noqa: F401  (fixtures)
from http_fixtures import certs, nginx, request, send  # noqa: F401  (fixtures)

STRACE = shutil.which("strace")
SIZE = 32 * 1024 * 1024
# "1234  fsync(12</folder/#5678 (deleted)>" and the first part of an
# unfinished call alike; a resumed call's tail names no descriptor.
CALL = re.compile(r"^\d+\s+(sync_file_range|fsync|fdatasync)\((\d+)<([^>]*)>")


class Traced:
    """strace -f -y of the flushing calls on every thread of a running process."""

    def __init__(self, pid, out: Path):
        self.out = out
        self.proc = subprocess.Popen([STRACE, "-f", "-y", "-e", "trace=sync_file_range,fsync,fdatasync",
                                      "-o", str(out), "-p", str(pid)], stderr=subprocess.PIPE, text=True)
        for line in self.proc.stderr:  # "Process N attached with M threads"
            if "attached" in line:
                break

    def stop(self):
        """The calls made, in order: (name, descriptor, path)."""
        self.proc.send_signal(signal.SIGINT)
        self.proc.communicate(timeout=60)
        calls = []
        for line in self.out.read_text().splitlines():
            m = CALL.match(line)
            if m:
                calls.append((m.group(1), int(m.group(2)), m.group(3)))
        return calls


@pytest.fixture
def proftpd(tmp_path, certs):
    server = Proftpd(tmp_path / "proftpd", certs)
    yield server
    server.stop()


def file_calls(calls, folder: Path):
    """The calls on files in `folder`, not on the folder itself (flushed
    after the rename): (name, descriptor)."""
    return [(name, fd) for name, fd, path in calls if path.startswith(f"{folder}/")]


def download_traced(host, tmp_path, conn_id, remote, data):
    local = tmp_path / "local"
    local.mkdir()
    traced = Traced(host.proc.pid, tmp_path / "strace.txt")
    try:
        assert host.call("ftp_download", {"connId": conn_id, "transferId": "d1", "remotePath": remote,
                                          "localPath": str(local / "big.bin"), "localDir": str(local)}) is None
        done = host.wait_event("ftp:transfer_progress", lambda p: p["transferId"] == "d1" and p["done"],
                               timeout=300)["payload"]
    finally:
        calls = traced.stop()
    assert (done["error"], done["canceled"], done["transferred"]) == (None, False, len(data))
    assert (local / "big.bin").read_bytes() == data
    return file_calls(calls, local)


def assert_written_back_then_flushed_once(calls):
    started = [fd for name, fd in calls if name == "sync_file_range"]
    # A start at least every 8 MiB, all on the file being filled.
    assert len(started) >= SIZE // (8 * 1024 * 1024), calls
    assert len(set(started)) == 1, calls
    # One flush, the last call on that file: the write-back went on during
    # the transfer and the flush before the rename is still there.
    assert [c for c in calls if c[0] != "sync_file_range"] == [("fsync", started[0])], calls
    assert calls[-1] == ("fsync", started[0]), calls


@pytest.mark.skipif(STRACE is None, reason="needs strace")
def test_an_ftp_download_is_written_back_as_it_arrives(host, proftpd, tmp_path):
    data = os.urandom(SIZE)
    proftpd.put("big.bin", data)
    host.call("ftp_connect", proftpd.connect_args(protocol="ftp"))
    calls = download_traced(host, tmp_path, "p1", "/big.bin", data)
    assert_written_back_then_flushed_once(calls)


@pytest.mark.skipif(STRACE is None, reason="needs strace")
def test_an_sftp_download_is_written_back_as_it_arrives(host, sshd, tmp_path):
    data = os.urandom(SIZE)
    sshd.put("big.bin", data)
    call = host.send("ftp_connect", sshd.connect_args())
    accept_next_prompt(host, sshd)
    assert "ok" in host.answer(call)
    calls = download_traced(host, tmp_path, "s1", f"{sshd.root}/big.bin", data)
    assert_written_back_then_flushed_once(calls)


@pytest.mark.skipif(STRACE is None, reason="needs strace")
def test_a_spooled_http_response_is_written_back_as_it_arrives(host, nginx, tmp_path):
    data = os.urandom(SIZE)
    (nginx.root / "write-back.bin").write_bytes(data)
    traced = Traced(host.proc.pid, tmp_path / "strace.txt")
    try:
        r = send(host, request(nginx.url("/write-back.bin")), timeout=300)
    finally:
        calls = traced.stop()
    spooled = Path(r["temp_file"])
    assert r["size"] == SIZE and spooled.read_bytes() == data
    assert_written_back_then_flushed_once(file_calls(calls, spooled.parent))
