"""The MCP endpoint's cost per request in system calls (strace -c on every
thread of the host): large bodies on one kept-alive connection, as an agent
sends them."""
import json
import re
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import pytest

from mcp_endpoint_fixtures import read_response, request_bytes, start_mcp_host

STRACE = shutil.which("strace")
READS = "recvfrom,recvmsg,read,readv"
SENDS = "sendto,sendmsg,writev"
PONG = b'{"jsonrpc":"2.0","id":1,"result":{}}'


def calls_by_name(summary: Path) -> dict:
    """strace -c's table: calls per system call."""
    out = {}
    for line in summary.read_text().splitlines():
        cells = line.split()
        if len(cells) >= 5 and re.fullmatch(r"[\d.]+", cells[0]) and cells[-1] != "total":
            out[cells[-1]] = int(cells[3])
    return out


class Traced:
    """strace -c on every thread of a running process."""

    def __init__(self, pid, calls, out: Path):
        self.out = out
        self.proc = subprocess.Popen([STRACE, "-f", "-c", "-e", f"trace={calls}", "-o", str(out), "-p", str(pid)],
                                     stderr=subprocess.PIPE, text=True)
        # With -f, strace says "Process N attached with M threads" once all are.
        for line in self.proc.stderr:
            if "attached" in line:
                break

    def stop(self) -> dict:
        self.proc.send_signal(signal.SIGINT)
        self.proc.communicate(timeout=60)
        return calls_by_name(self.out)


def ping_of(total: int) -> bytes:
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": ""}})
    return body.replace('"pad": ""', '"pad": "' + "x" * (total - len(body)) + '"').encode()


@pytest.mark.skipif(STRACE is None, reason="needs strace to count system calls")
def test_megabyte_bodies_on_one_connection_are_read_in_large_reads(start_host, tmp_path):
    host, port = start_mcp_host(start_host, tmp_path)
    request = request_bytes(port, ping_of(1_000_000))
    requests = 20
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:

        def exchange():
            sock.sendall(request)
            response, rest = read_response(sock)
            assert (response.status, response.body, rest) == (200, PONG, b"")
            assert response.headers.get("connection", "keep-alive") != "close"

        for _ in range(3):  # the connection's windows grow to their size first
            exchange()
        traced = Traced(host.proc.pid, f"{READS},{SENDS}", tmp_path / "strace.txt")
        for _ in range(requests):
            exchange()
        calls = traced.stop()
    reads = sum(calls.get(name, 0) for name in READS.split(","))
    sends = sum(calls.get(name, 0) for name in SENDS.split(","))
    # A body passed through the connection's small buffer came a few hundred
    # bytes a read (about 2,000 reads a megabyte). Read into room of its
    # size, each read takes all the connection holds.
    assert reads / requests <= 12, calls
    # Each answer leaves in one write.
    assert sends / requests <= 1.5, calls
