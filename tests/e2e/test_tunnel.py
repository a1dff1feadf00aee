"""Tunnels through zolvet-host against the fake relay (tests/support/fake_relay.py)."""
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from fake_relay import FakeRelay  # noqa: E402
from terminal_fixtures import start_sh  # noqa: E402

KEYS = ["tunnelId", "runId", "port", "label", "state", "reason", "publicUrl", "slug", "expiresAt",
        "maxBodyBytes", "bytesIn", "bytesOut", "requests"]


@pytest.fixture
def relay():
    with FakeRelay() as r:
        yield r


def sign_in(host, base="http://127.0.0.1:9"):
    host.call("sync_set_auth", {"token": "tok&=1", "baseUrl": base, "clientId": "dev1", "userId": "u1"})


def open_args(relay, **over):
    args = {"runId": "run-1", "port": 3000, "tunnelId": "t1", "socketUrl": relay.url}
    args.update(over)
    return args


def status_event(host, tid, state, reason=None, timeout=30):
    return host.wait_event(
        "tunnel-status",
        lambda p: p["tunnelId"] == tid and p["state"] == state and (reason is None or p["reason"] == reason),
        timeout)["payload"]


def test_refusals_in_order_and_nothing_registered(host, relay):
    sign_in(host, "https://api.example.com")
    cases = [
        ({"tunnelId": ""}, "invalid_tunnel_id"),
        ({"tunnelId": "a" * 129}, "invalid_tunnel_id"),
        ({"tunnelId": "a.b", "port": 0}, "invalid_tunnel_id"),
        ({"port": 0}, "invalid_port"),
        ({"runId": ""}, "invalid_run_id"),
        ({"runId": "r" * 257}, "invalid_run_id"),
        ({"socketUrl": "https://relay.example.com/socket"}, "insecure_socket_url"),
        ({"socketUrl": "ws://relay.example.com/socket"}, "insecure_socket_url"),
        ({"socketUrl": "wss://user@relay.example.com/socket"}, "invalid_socket_url"),
        ({"socketUrl": "::"}, "invalid_socket_url"),
        # Signed in at api.example.com: the token may not go anywhere else.
        ({"socketUrl": "wss://relay.evil.com/socket"}, "untrusted_socket_url"),
        ({"socketUrl": relay.url}, "untrusted_socket_url"),
    ]
    for over, error in cases:
        assert host.error_of("tunnel_open", open_args(relay, **over)) == error, over
    for port in (65536, -1, 80.5, "80"):
        assert "invalid args `port`" in host.error_of("tunnel_open", open_args(relay, port=port))
    assert host.call("tunnel_status") == []
    assert relay.handshakes == []


def test_answer_keys_and_argument_forms(host, relay):
    sign_in(host, "https://api.example.com")
    info = host.call("tunnel_open", {
        "runId": "r" * 256, "port": 65535, "tunnelId": "Ab_9-" + "x" * 123, "label": "my\tapp" + "y" * 200,
        "socketUrl": "  wss://relay.example.com/socket ", "publicUrl": "https://p.example.com",
        "expiresAt": "2030-01-01T00:00:00Z"})
    assert list(info) == KEYS
    assert info["label"] == "myapp" + "y" * 115
    assert info["expiresAt"] == 1893456000
    assert (info["state"], info["reason"], info["slug"], info["maxBodyBytes"]) == ("connecting", None, None, None)
    assert (info["bytesIn"], info["bytesOut"], info["requests"]) == (0, 0, 0)
    assert info["publicUrl"] == "https://p.example.com"
    for expires in (1.5, "soon", {"a": 1}):
        assert host.call("tunnel_open", open_args(relay, tunnelId="t2", socketUrl="wss://relay.example.com/s",
                                                   expiresAt=expires))["expiresAt"] is None
    assert host.call("tunnel_open", open_args(relay, tunnelId="t3", socketUrl="wss://relay.example.com/s",
                                               expiresAt=1893456000000))["expiresAt"] == 1893456000
    assert host.call("tunnel_open", open_args(relay, tunnelId="t4", socketUrl="wss://relay.example.com/s"))["label"] == ""
    assert host.call("tunnel_close", {}) == 4


def test_join_ping_ignored_frames_and_close(host, relay):
    sign_in(host)
    relay.script_joins({"ok": {"public_url": "https://x.example.com", "slug": "x", "expires_at": 4102444800,
                               "max_body_bytes": 1048576}})
    info = host.call("tunnel_open", open_args(relay, label="api"))
    assert info["state"] == "connecting"
    connected = status_event(host, "t1", "connected")
    assert list(connected) == KEYS
    assert (connected["publicUrl"], connected["slug"], connected["expiresAt"], connected["maxBodyBytes"]) == (
        "https://x.example.com", "x", 4102444800, 1048576)
    shake = relay.handshakes[0]
    assert shake["path"] == "/socket/websocket"
    assert shake["query"] == [("token", "tok&=1"), ("client_id", "dev1"), ("vsn", "2.0.0")]
    assert relay.frames_of("phx_join")[0]["frame"] == ["1", "2", "tunnel:t1", "phx_join", {}]

    relay.push("ping")
    assert relay.wait_frame("pong")["frame"] == ["1", "3", "tunnel:t1", "pong", {}]
    # Malformed frames, other topics and unknown events are ignored without a reply.
    relay.send_text("not json")
    relay.send_text('{"a":1}')
    relay.send_text('[null,null,"tunnel:t1","ping"]')
    relay.push("ping", topic="tunnel:other")
    relay.push("mystery")
    relay.push("ping")
    assert relay.wait_frame("pong", count=2)["frame"][1] == "4"
    assert len(relay.frames_of("pong")) == 2

    [snapshot] = host.call("tunnel_status")
    assert snapshot == connected
    assert host.call("tunnel_close", {"tunnelId": "t1", "runId": "nope"}) == 1
    closed = status_event(host, "t1", "closed", "stopped")
    assert closed["publicUrl"] == "https://x.example.com"
    leave = relay.wait_frame("phx_leave")["frame"]
    assert leave == ["1", "5", "tunnel:t1", "phx_leave", {}]
    relay.wait_closed(relay.connections()[0])
    assert host.call("tunnel_status") == []
    assert host.call("tunnel_close", {"tunnelId": "t1"}) == 0


def test_final_refusal_expiry_and_signed_out(host, relay):
    relay.script_joins({"refuse": "plan_limit"})
    # Not signed in: the session ends before any connection.
    host.call("tunnel_open", open_args(relay, tunnelId="nobody"))
    assert status_event(host, "nobody", "closed")["reason"] == "signed_out"
    sign_in(host)
    host.call("tunnel_open", open_args(relay, tunnelId="past", expiresAt="2000-01-01T00:00:00Z"))
    assert status_event(host, "past", "closed")["reason"] == "expired"
    assert relay.handshakes == []
    host.call("tunnel_open", open_args(relay))
    closed = status_event(host, "t1", "closed")
    assert closed["reason"] == "plan_limit"
    assert len(relay.handshakes) == 1


def test_unauthorized_twice_asks_for_one_refresh(host, relay):
    sign_in(host)
    relay.script_joins({"refuse": "unauthorized"}, {"refuse": "unauthorized"})
    host.call("tunnel_open", open_args(relay))
    host.wait_event("tunnel-auth-refresh", lambda p: p == {"tunnelId": "t1"})
    assert status_event(host, "t1", "reconnecting")["reason"] == "unauthorized"
    assert status_event(host, "t1", "closed")["reason"] == "unauthorized"
    assert len(host.events("tunnel-auth-refresh")) == 0
    assert len(relay.handshakes) == 2


def test_close_forms_counts_and_replacement(host, relay):
    sign_in(host)
    for tid, run in (("a", "r1"), ("b", "r1"), ("c", "r2")):
        host.call("tunnel_open", open_args(relay, tunnelId=tid, runId=run))
        status_event(host, tid, "connected")
    # The same id again: the older session stops, the newer entry stays.
    host.call("tunnel_open", open_args(relay, tunnelId="c", runId="r3"))
    assert status_event(host, "c", "closed", "stopped")["runId"] == "r2"
    status_event(host, "c", "connected")
    assert sorted(s["tunnelId"] for s in host.call("tunnel_status")) == ["a", "b", "c"]
    assert host.call("tunnel_close", {"tunnelId": "zzz"}) == 0
    assert host.call("tunnel_close", {"runId": "r1"}) == 2
    status_event(host, "a", "closed", "stopped")
    status_event(host, "b", "closed", "stopped")
    assert host.call("tunnel_close", {"runId": None, "tunnelId": None}) == 1
    status_event(host, "c", "closed", "stopped")
    assert host.call("tunnel_close", {}) == 0


def test_terminal_exit_and_sign_out_stop_tunnels(host, relay):
    sign_in(host)
    tid = start_sh(host)
    host.call("tunnel_open", open_args(relay, tunnelId="term", runId=tid))
    host.call("tunnel_open", open_args(relay, tunnelId="other", runId="not-" + tid))
    status_event(host, "term", "connected")
    status_event(host, "other", "connected")
    host.call("terminal_write", {"id": tid, "data": "exit\n"})
    host.wait_event("terminal-exit", lambda p: p["id"] == tid)
    status_event(host, "term", "closed", "stopped")
    assert [s["tunnelId"] for s in host.call("tunnel_status")] == ["other"]
    host.call("sync_set_auth", {})
    status_event(host, "other", "closed", "stopped")
    assert host.call("tunnel_status") == []


def test_token_never_leaves_for_a_host_outside_the_account(host, relay):
    sign_in(host)
    host.call("tunnel_open", open_args(relay))
    status_event(host, "t1", "connected")
    # Same account, now served from elsewhere: the next attempt refuses the relay.
    sign_in(host, "https://api.example.com")
    relay.drop_tcp()
    assert status_event(host, "t1", "closed")["reason"] == "untrusted_socket_url"
    assert len(relay.handshakes) == 1


def test_exit_at_end_of_input_leaves_the_relay(start_host, relay):
    host = start_host()
    sign_in(host)
    host.call("tunnel_open", open_args(relay))
    status_event(host, "t1", "connected")
    started = time.monotonic()
    assert host.close() == 0
    assert time.monotonic() - started < 5
    assert relay.frames_of("phx_leave")
    relay.wait_closed(relay.connections()[0], timeout=5)
