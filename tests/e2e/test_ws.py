"""WebSocket connections through zolvet-host: ws_connect's checks, the
connection's events, and its commands."""
import json
import os
import time

import pytest

from conftest import HostError
from http_fixtures import certs, free_port  # noqa: F401
from ws_fixtures import BIG, VIOLATIONS, raw_peer, websocketd_cat, ws_server  # noqa: F401

NO_ANSWER = "Closed from Zolvet (the server did not answer the close)."


def connect(host, cid, url, **args):
    assert host.call("ws_connect", {"id": cid, "url": url, **args}) is None


def opened(host, cid, timeout=10):
    return host.wait_event(f"ws-open-{cid}", timeout=timeout)["payload"]


def closed(host, cid, timeout=10):
    return host.wait_event(f"ws-close-{cid}", timeout=timeout)["payload"]


def messages(host, cid, count, timeout=10):
    return [host.wait_event(f"ws-message-{cid}", timeout=timeout)["payload"] for _ in range(count)]


def error_event(host, cid, timeout=10):
    return host.wait_event(f"ws-error-{cid}", timeout=timeout)["payload"]


# -------------------------------------------------------------------- connect

@pytest.mark.parametrize("args, error", [
    ({"id": "", "url": "not a uri"}, "id is required"),
    ({"id": "a", "url": "ws://h/", "headers": {"X-A": "one\ntwo"}}, "Invalid value for header X-A"),
    ({"id": "a", "url": "ws://h/", "headers": {" Bad Name ": "v"}}, "Invalid header name: Bad Name"),
    ({"id": "a", "url": "ws://h/", "options": {"handshakeTimeoutMs": None}},
     "invalid args `options` for command `ws_connect`: invalid type: null, expected u64"),
    ({"id": "a", "url": "ws://h/", "options": [True, 0, 0, 0]},
     "invalid args `options` for command `ws_connect`: invalid length 4, expected struct WsOptions with 3 elements"),
    ({"id": "a", "url": "ws://h/", "options": {"maxMessageSizeMb": -1}},
     "invalid args `options` for command `ws_connect`: invalid value: integer `-1`, expected u64"),
])
def test_connect_refuses_bad_requests_at_once(host, args, error):
    assert host.error_of("ws_connect", args) == error
    assert not [e for e in host.events() if e["event"].startswith("ws-")]


def test_a_text_that_is_not_a_uri_is_refused(host):
    assert host.error_of("ws_connect", {"id": "a", "url": "not a uri"}).startswith("Invalid WebSocket URL: ")
    assert host.call("ws_send", {"id": "a", "text": "x"}) is False


def test_open_event_lists_the_request_as_sent_and_the_answer(host, ws_server):
    headers = {" Host ": "evil", "CONNECTION": "x", "Sec-WebSocket-Key": "k", "   ": "blank name",
               "X-Tab": "a\tb", "x-dup": "lower", "X-Dup": "upper"}
    connect(host, "h", ws_server.url("/headers"), headers=headers, options=[None, 5000, 0])
    payload = opened(host, "h")
    assert list(payload) == ["status", "requestHeaders", "responseHeaders"] and payload["status"] == 101
    sent = payload["requestHeaders"]
    names = [name for name, _ in sent]
    assert {"host", "connection", "upgrade", "sec-websocket-version", "sec-websocket-key"} <= set(names)
    assert names.count("host") == names.count("connection") == names.count("sec-websocket-key") == 1
    assert ["host", f"127.0.0.1:{ws_server.port}"] in sent
    assert ["x-tab", "a\tb"] in sent and ["x-dup", "lower"] in sent and ["x-dup", "upper"] in sent
    assert ["upgrade", "websocket"] in payload["responseHeaders"]
    # The server saw exactly what the event lists.
    assert sorted(json.loads(messages(host, "h", 1)[0]["data"])) == sorted(sent)


# --------------------------------------------------------------------- events

def test_echo_of_text_queued_before_the_open(host, ws_server):
    connect(host, "e", ws_server.url("/echo"))
    assert host.call("ws_send", {"id": "e", "text": "first"}) is True
    assert host.call("ws_send", {"id": "e", "text": "zweite \u00fc"}) is True
    opened(host, "e")
    assert messages(host, "e", 2) == [{"data": "first", "binary": False}, {"data": "zweite \u00fc", "binary": False}]
    assert host.call("ws_close", {"id": "e"}) is True
    # The server may answer the close before the second one arrives.
    assert host.call("ws_close", {"id": "e"}) in (True, False)
    assert closed(host, "e") == {"code": 1000, "reason": ""}
    # The connection is forgotten before its close event is out.
    assert host.call("ws_send", {"id": "e", "text": "late"}) is False
    assert host.call("ws_close", {"id": "e"}) is False


def test_binary_and_empty_messages(host, ws_server):
    connect(host, "b", ws_server.url("/binary"))
    opened(host, "b")
    assert messages(host, "b", 2) == [{"data": "AP8=", "binary": True}, {"data": "", "binary": False}]


def test_server_close_with_code_and_reason(host, ws_server):
    connect(host, "bye", ws_server.url("/bye"))
    opened(host, "bye")
    assert closed(host, "bye") == {"code": 1001, "reason": "bye"}
    assert host.call("ws_send", {"id": "bye", "text": "x"}) is False


def test_a_send_prompted_by_the_close_event_answers_false(host, ws_server):
    # A race without the fix: the close event could overtake the registry's
    # clean-up. Many short connections give it many chances.
    for i in range(40):
        connect(host, f"r{i}", ws_server.url("/bye"))
    for i in range(40):
        assert closed(host, f"r{i}") == {"code": 1001, "reason": "bye"}
        assert host.call("ws_send", {"id": f"r{i}", "text": "x"}) is False


def test_message_over_the_limit_closes_with_1009(host, ws_server):
    connect(host, "big", ws_server.url("/big"), options={"maxMessageSizeMb": 1})
    opened(host, "big")
    end = closed(host, "big")
    assert end["code"] == 1009 and end["reason"]
    connect(host, "fits", ws_server.url("/big"))
    opened(host, "fits")
    assert len(messages(host, "fits", 1)[0]["data"]) == BIG


def test_pings_are_answered_without_an_event(host, ws_server):
    connect(host, "p", ws_server.url("/ping"))
    opened(host, "p")
    assert messages(host, "p", 1) == [{"data": "pong received", "binary": False}]


def test_refused_upgrade_and_connect_failures_are_error_events(host, ws_server):
    connect(host, "404", ws_server.url("/missing"))
    assert error_event(host, "404") == "The server answered the handshake with 404 Not Found"
    port = free_port()
    connect(host, "refused", f"ws://127.0.0.1:{port}/")
    assert error_event(host, "refused") == f"Could not connect to 127.0.0.1:{port} \u2014 Connection refused"
    connect(host, "v6", f"ws://[::1]:{port}/")
    assert error_event(host, "v6").startswith(f"Could not connect to ::1:{port} \u2014 ")
    connect(host, "http", f"http://127.0.0.1:{ws_server.port}/echo")
    assert error_event(host, "http").startswith("Handshake failed: ")
    connect(host, "nohost", "ws:/path")
    assert error_event(host, "nohost") == "The URL has no host"
    time.sleep(0.2)
    assert not host.events("ws-open-404") and not host.events("ws-close-refused")


def test_a_header_too_long_for_the_client_ends_with_an_error_event(host, ws_server):
    connect(host, "long", ws_server.url("/echo"), headers={"X-Long": "v" * 70_000})
    assert error_event(host, "long").startswith("Handshake failed: ")
    assert host.call("ws_send", {"id": "long", "text": "x"}) is False
    assert not host.events("ws-open-long") and not host.events("ws-close-long")


def test_wss_checks_the_certificate_unless_told_not_to(host, ws_server):
    connect(host, "tls", ws_server.url("/echo", tls=True))
    assert error_event(host, "tls").startswith("Handshake failed: ")
    connect(host, "tls-off", ws_server.url("/echo", tls=True), options={"verifyCertificate": False})
    opened(host, "tls-off")
    host.call("ws_send", {"id": "tls-off", "text": "secret"})
    assert messages(host, "tls-off", 1) == [{"data": "secret", "binary": False}]


def test_a_second_connect_under_an_id_closes_the_first(host, ws_server):
    connect(host, "same", ws_server.url("/echo"))
    opened(host, "same")
    connect(host, "same", ws_server.url("/echo"))
    assert closed(host, "same") == {"code": 1000, "reason": ""}  # the older one
    opened(host, "same")
    assert host.call("ws_send", {"id": "same", "text": "to the newer"}) is True
    assert messages(host, "same", 1) == [{"data": "to the newer", "binary": False}]
    assert not host.events("ws-close-same")


def test_websocketd_echo(host, websocketd_cat):
    connect(host, "cat", websocketd_cat)
    opened(host, "cat")
    host.call("ws_send", {"id": "cat", "text": "line one"})
    assert messages(host, "cat", 1)[0]["data"].rstrip("\n") == "line one"


# ------------------------------------------------------------ misbehaving peers

def test_a_close_the_server_never_answers_ends_after_three_seconds(host, raw_peer):
    connect(host, "mute", raw_peer.url("/ignore-close"))
    opened(host, "mute")
    started = time.monotonic()
    assert host.call("ws_close", {"id": "mute"}) is True
    assert host.call("ws_close", {"id": "mute"}) is True
    assert closed(host, "mute", timeout=10) == {"code": 1000, "reason": NO_ANSWER}
    assert 2.5 < time.monotonic() - started < 6
    close_frames = [f for p, f in raw_peer.frames if p == "/ignore-close" and f[0] == 8]
    assert close_frames == [(8, b"\x03\xe8")]


def test_sending_after_our_close_ends_at_once_with_1006(host, raw_peer):
    connect(host, "after", raw_peer.url("/ignore-close"))
    opened(host, "after")
    started = time.monotonic()
    host.call("ws_close", {"id": "after"})
    assert host.call("ws_send", {"id": "after", "text": "too late"}) is True
    end = closed(host, "after")
    assert end["code"] == 1006 and end["reason"] and time.monotonic() - started < 2


@pytest.mark.parametrize("path, ours, expected", [
    ("/close-no-code", False, 1005),
    ("/answer-no-code", True, 1000),
])
def test_a_close_frame_without_code(host, raw_peer, path, ours, expected):
    connect(host, "nc", raw_peer.url(path))
    opened(host, "nc")
    started = time.monotonic()
    if ours:
        host.call("ws_close", {"id": "nc"})
    assert closed(host, "nc") == {"code": expected, "reason": ""}
    # Reported when the frame arrives, not when the server hangs up.
    assert time.monotonic() - started < 2


@pytest.mark.parametrize("violation", sorted(VIOLATIONS))
def test_a_protocol_violation_ends_at_once_with_1006(host, raw_peer, violation):
    # The peer keeps TCP open: the end must not wait for it.
    connect(host, "v", raw_peer.url(f"/violation/{violation}"))
    opened(host, "v")
    end = closed(host, "v")
    assert end["code"] == 1006 and end["reason"]
    assert host.call("ws_send", {"id": "v", "text": "x"}) is False
    assert host.call("ws_close", {"id": "v"}) is False
    assert len(host.events("ws-close-v")) == 0 and not host.events("ws-message-v")


def test_close_behind_a_write_the_peer_never_reads(host, raw_peer):
    connect(host, "full", raw_peer.url("/no-read"))
    opened(host, "full")
    chunk = "x" * (8 * 1024 * 1024)
    for _ in range(4):
        assert host.call("ws_send", {"id": "full", "text": chunk}) is True
    assert host.call("ws_close", {"id": "full"}) is True
    # The stalled write gives way after its 5 s time-out; the close then
    # waits its 3 s for an answer that cannot come.
    assert closed(host, "full", timeout=30) == {"code": 1000, "reason": NO_ANSWER}
    assert host.call("ws_send", {"id": "full", "text": "x"}) is False


def test_a_dropped_connection_closes_with_1006(host, raw_peer):
    connect(host, "drop", raw_peer.url("/drop"))
    opened(host, "drop")
    end = closed(host, "drop")
    assert end["code"] == 1006 and end["reason"]


def test_the_host_exits_with_connections_open(host, ws_server, raw_peer):
    connect(host, "open", ws_server.url("/echo"))
    connect(host, "stuck", raw_peer.url("/ignore-close"))
    opened(host, "open")
    opened(host, "stuck")
    assert host.close(timeout=20) == 0


def test_open_connections_add_no_thread(host, ws_server):
    def threads():
        return len(os.listdir(f"/proc/{host.proc.pid}/task"))
    connect(host, "c0", ws_server.url("/echo"))
    opened(host, "c0")
    before = threads()
    for i in range(1, 301):
        connect(host, f"c{i}", ws_server.url("/echo"))
    for i in range(1, 301):
        opened(host, f"c{i}", timeout=30)
    # A pool elsewhere in the host may grow by a thread meanwhile (its own
    # start-up work on a loaded machine); a thread per connection would be 300.
    assert threads() - before < 8
    host.call("ws_send", {"id": "c300", "text": "still here"})
    assert messages(host, "c300", 1) == [{"data": "still here", "binary": False}]


MiB = 1024 * 1024


@pytest.mark.parametrize("path, options, end", [
    # One frame past the default 16 MiB frame limit: refused from its header.
    (f"/frame/{16 * MiB + 1}", None, 1009),
    # A message past 16 MiB in frames within it arrives whole.
    (f"/fragments/{9 * MiB}/2", None, None),
    # maxMessageSizeMb sets both limits: a frame of exactly 1 MiB fits.
    (f"/frame/{MiB}", {"maxMessageSizeMb": 1}, None),
    (f"/fragments/{MiB // 2}/3", {"maxMessageSizeMb": 1}, 1009),
])
def test_frame_and_message_limits(host, raw_peer, path, options, end):
    connect(host, "lim", raw_peer.url(path), **({"options": options} if options else {}))
    opened(host, "lim")
    if end is None:
        assert len(messages(host, "lim", 1, timeout=60)[0]["data"]) == int(path.split("/")[2]) * (
            int(path.split("/")[3]) if path.startswith("/fragments/") else 1)
        assert host.call("ws_close", {"id": "lim"}) is True
    else:
        got = closed(host, "lim", timeout=60)
        assert got["code"] == end and got["reason"], got
        assert not host.events("ws-message-lim")

