"""Many small calls through one tunnel, held as a user holds it (a page that
makes call after call, a pause, more calls), to nginx behind it, counted in
the host's system calls (strace -f -c on every thread): a call's work handed
from thread to thread shows as futex wake-ups and event-loop interrupts
(epoll_ctl), and each step it sets up afresh (a socket re-registered, a
timer per write) as calls of its own."""
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from fake_relay import FakeRelay  # noqa: E402
from http_fixtures import NGINX_HTTP_HEAD, free_port, run_nginx, stop  # noqa: E402

STRACE = shutil.which("strace")
CALLS = 1_000
BODY = b"k" * 1024

NGINX_CONF = NGINX_HTTP_HEAD + """
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
"""


def calls_by_name(summary: Path) -> dict:
    """The calls' column of strace -c's table, by system call."""
    counts = {}
    for line in summary.read_text().splitlines():
        cells = line.split()
        if len(cells) >= 5 and re.fullmatch(r"[\d.]+", cells[0]) and cells[-1] != "total":
            counts[cells[-1]] = int(cells[3])
    return counts


class Traced:
    """strace -c on every thread of a running process."""

    def __init__(self, pid, out: Path):
        self.out = out
        self.proc = subprocess.Popen([STRACE, "-f", "-c", "-o", str(out), "-p", str(pid)],
                                     stderr=subprocess.PIPE, text=True)
        for line in self.proc.stderr:
            if "attached" in line:
                break

    def stop(self) -> dict:
        self.proc.send_signal(signal.SIGINT)
        self.proc.communicate(timeout=60)
        return calls_by_name(self.out)


@pytest.fixture
def origin(tmp_path):
    root = tmp_path / "www"
    root.mkdir()
    (root / "one-k.txt").write_bytes(BODY)
    port = free_port()
    folder = tmp_path / "nginx"
    folder.mkdir()
    proc = run_nginx(folder, NGINX_CONF.format(prefix=folder, port=port, root=root), [port])
    yield port
    stop(proc)


@pytest.mark.skipif(STRACE is None, reason="needs strace to count system calls")
def test_a_thousand_calls_on_one_tunnel_pay_no_hand_offs(host, origin, tmp_path):
    with FakeRelay(light_chunks=True) as relay:
        host.call("sync_set_auth", {"token": "tok", "baseUrl": "http://127.0.0.1:9", "clientId": "dev1",
                                    "userId": "u1"})
        host.call("tunnel_open", {"runId": "r", "port": origin, "tunnelId": "t1", "socketUrl": relay.url})
        host.wait_event("tunnel-status", lambda p: p["state"] == "connected")
        conn = relay.wait_joined(1)

        def call(rid):
            resp = relay.start_request(rid, path="/one-k.txt", conn=conn)
            assert resp.done.wait(60), rid
            assert (resp.status, resp.ended, resp.error, resp.body) == (200, True, None, BODY), rid
            with relay._cv:
                relay.responses.pop(rid, None)

        for i in range(20):  # the local connection is made and kept
            call(f"warm{i}")
        traced = Traced(host.proc.pid, tmp_path / "strace.txt")
        try:
            for i in range(CALLS // 2):
                call(f"a{i}")
            # The pause: the tunnel sits idle until its status tick has
            # reported every call, then the page calls again.
            host.wait_event("tunnel-status", lambda p: p["requests"] >= 20 + CALLS // 2, timeout=60)
            for i in range(CALLS // 2):
                call(f"b{i}")
        finally:
            counts = traced.stop()
        host.wait_event("tunnel-status", lambda p: p["requests"] >= 20 + CALLS, timeout=60)
        lines = host.events("tunnel-request")
        assert len(lines) == 20 + CALLS
        assert all((e["payload"]["status"], e["payload"]["bytes"]) == (200, 1024) for e in lines)

    per_call = {name: n / CALLS for name, n in counts.items()}
    # A call's whole path runs on the tunnel's own loop: nothing wakes
    # another thread (it was about 17 futex calls and 12-18 interrupts a
    # call), and a kept connection goes back to work as it is.
    hand_offs = per_call.get("futex", 0) + per_call.get("epoll_ctl", 0)
    assert hand_offs < 1, per_call
    # The request, the answer's three frames, their reads and the loop's
    # waits: about 20 a call, where it was about 80.
    assert sum(per_call.values()) < 30, per_call
