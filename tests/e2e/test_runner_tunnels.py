"""A run's tunnels end with its terminal (against the fake relay)."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from fake_relay import FakeRelay  # noqa: E402
from terminal_fixtures import start_sh  # noqa: E402


@pytest.fixture
def relay():
    with FakeRelay() as r:
        yield r


def status(host, tid, state):
    return host.wait_event("tunnel-status", lambda p: p["tunnelId"] == tid and p["state"] == state)["payload"]


def test_both_tunnels_of_the_terminal_close_and_a_third_stays(host, relay):
    host.call("sync_set_auth", {"token": "t", "baseUrl": "http://127.0.0.1:9", "clientId": "d", "userId": "u"})
    quiet = start_sh(host)   # ends with no tunnel of its own
    run = start_sh(host)
    for tunnel, run_id in (("a", run), ("b", run), ("c", quiet + "x")):
        host.call("tunnel_open", {"runId": run_id, "port": 3000, "tunnelId": tunnel, "socketUrl": relay.url})
        status(host, tunnel, "connected")
    host.call("terminal_write", {"id": quiet, "data": "exit\n"})
    host.wait_event("terminal-exit", lambda p: p["id"] == quiet)
    host.call("terminal_write", {"id": run, "data": "exit\n"})
    host.wait_event("terminal-exit", lambda p: p["id"] == run)
    assert status(host, "a", "closed")["reason"] == "stopped"
    assert status(host, "b", "closed")["reason"] == "stopped"
    assert [t["tunnelId"] for t in host.call("tunnel_status")] == ["c"]
