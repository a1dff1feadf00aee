"""The AI chat's event stream through zolvet-host: ai_stream_start's
refusals, the data lines as events, and cancellation."""
import json
import threading
import time

import pytest

from ai_stream_fixtures import LARGE_LINES, ai_nginx, sse_echo, sse_url  # noqa: F401
from ftp_fixtures import hostile_peer  # noqa: F401
from http_fixtures import echo, free_port  # noqa: F401


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("closed")
        data += chunk


def start(host, sid, url, headers=None, body=None):
    return host.call("ai_stream_start", {"streamId": sid, "url": url, "headers": headers or {}, "body": body},
                     timeout=60)


def start_error(host, sid, url, headers=None, body=None):
    return host.error_of("ai_stream_start", {"streamId": sid, "url": url, "headers": headers or {}, "body": body},
                         timeout=60)


def chunks_until_done(host, sid, timeout=60):
    host.wait_event(f"ai-stream-done-{sid}", timeout=timeout)
    assert not host.events(f"ai-stream-error-{sid}")
    return [e["payload"] for e in host.events(f"ai-stream-chunk-{sid}")]


def ai_events(host):
    return [e for e in host.events() if e["event"].startswith("ai-stream-")]


def test_empty_stream_id_fails_before_anything_else(host):
    headers = {"Authorization": "Bearer zolvet-vault-ai-key:openai"}
    assert start_error(host, "", "not a url", headers) == "stream_id is required"


def test_a_key_reference_to_another_host_is_refused_and_nothing_is_sent(host, sse_echo):
    # A provider's key only ever goes to that provider's API host.
    headers = {"Authorization": "Bearer zolvet-vault-ai-key:openai"}
    assert start_error(host, "k", sse_echo.url("/request-as-sse"), headers) == "ai_key_wrong_host"
    assert not ai_events(host)


def test_data_lines_become_chunks_then_done(host, echo):
    snow = "\u2603".encode()
    raw = [b"data: {", b'"a":1}\n', b"data:x\r\n: comment\nevent: e\n", b"data:\n\ndata:  two\n",
           b"data: " + snow[:1], snow[1:] + b"\xff\n", b"Data: no\ndata: [DONE]\n", b"data: end\r"]
    url = sse_url(echo, raw=raw, pause="0.05")
    assert start(host, "s", url) is None
    assert chunks_until_done(host, "s") == ['{"a":1}', "x", "", " two", "\u2603\ufffd", "[DONE]", "end"]
    assert host.call("ai_stream_cancel", {"streamId": "s"}) is False


def test_the_request_goes_out_as_the_interface_composed_it(host, sse_echo):
    body = {"model": "m", "messages": [{"role": "user", "content": "hi \u00fc"}], "a": 1.5}
    headers = {"X-Api": "v", "Content-Type": "text/plain"}
    start(host, "r", sse_echo.url("/request-as-sse"), headers, body)
    seen = json.loads(chunks_until_done(host, "r")[0])
    assert seen["method"] == "POST"
    assert seen["body"] == '{"model":"m","messages":[{"role":"user","content":"hi \u00fc"}],"a":1.5}'
    fields = seen["headers"]
    assert [v for k, v in fields if k == "content-type"] == ["application/json", "text/plain"]
    assert ["x-api", "v"] in fields and ["accept", "*/*"] in fields
    assert not [k for k, _ in fields if k in ("accept-encoding", "user-agent")]
    start(host, "r2", sse_echo.url("/request-as-sse"), {"Accept": "text/event-stream"}, None)
    seen = json.loads(chunks_until_done(host, "r2")[0])
    assert [v for k, v in seen["headers"] if k == "accept"] == ["text/event-stream"] and seen["body"] == "null"


def test_refusals_fail_with_status_and_message(host, ai_nginx, sse_echo):
    cases = [(ai_nginx.url("/unauthorized"), "401 \u2013 Invalid API key"),
             (ai_nginx.url("/oops"), "500 \u2013 oops"),
             (sse_echo.url("/empty-404"), "404 \u2013 "),
             (sse_echo.url("/latin1-400"), "400 \u2013 caf\u00e9")]
    for url, error in cases:
        assert start_error(host, "no", url) == error
    assert not ai_events(host)


def test_network_failures(host):
    url = f"http://127.0.0.1:{free_port()}/v1/chat"
    assert start_error(host, "n", url).startswith("Network error: ")
    assert start_error(host, "n", "http://127.0.0.1:1/", {"X-A": "one\ntwo"}).startswith("Network error: ")
    assert not ai_events(host)


def test_a_large_event_file_arrives_line_by_line(host, ai_nginx):
    start(host, "big", ai_nginx.url("/events/large"))
    chunks = chunks_until_done(host, "big")
    assert len(chunks) == LARGE_LINES + 1 and chunks[-1] == "[DONE]"
    assert chunks[1234].endswith("001234") and len(chunks[0]) == 93


def test_cancel_stops_the_stream_without_further_events(host, echo):
    start(host, "live", sse_url(echo, forever="1", pause="0.05"))
    host.wait_event("ai-stream-chunk-live")
    assert host.call("ai_stream_cancel", {"streamId": "live"}) is True
    seen = len(host.events("ai-stream-chunk-live"))
    time.sleep(0.4)
    assert len(host.events("ai-stream-chunk-live")) == seen
    assert not host.events("ai-stream-done-live") and not host.events("ai-stream-error-live")
    assert host.call("ai_stream_cancel", {"streamId": "live"}) is False


def test_a_second_start_under_an_id_leaves_the_first_running_and_keeps_its_own_entry(host, echo):
    first = sse_url(echo, pieces=["data: first\n"] * 4, pause="0.2")
    start(host, "dup", first)
    start(host, "dup", sse_url(echo, forever="1", pause="0.05"))
    host.wait_event("ai-stream-done-dup", timeout=20)  # the first one ended
    chunks = [e["payload"] for e in host.events("ai-stream-chunk-dup")]
    assert chunks.count("first") == 4 and any(c.startswith("tick") for c in chunks)
    # The ending first stream left the second one's entry in place.
    assert host.call("ai_stream_cancel", {"streamId": "dup"}) is True
    assert host.call("ai_stream_cancel", {"streamId": "dup"}) is False


def test_a_read_failure_ends_with_the_error_event(host, echo):
    start(host, "cut", sse_url(echo, pieces=["data: partial\n"], pause="0.1", short="1"))
    error = host.wait_event("ai-stream-error-cut")
    assert error["payload"]
    assert [e["payload"] for e in host.events("ai-stream-chunk-cut")] == ["partial"]
    assert not host.events("ai-stream-done-cut")
    assert host.call("ai_stream_cancel", {"streamId": "cut"}) is False


def test_end_of_input_stops_running_streams_and_the_host_exits(host, echo):
    start(host, "endless", sse_url(echo, forever="1", pause="0.05"))
    start(host, "endless", sse_url(echo, forever="1", pause="0.05"))
    host.wait_event("ai-stream-chunk-endless")
    assert host.close(timeout=20) == 0


def test_a_line_that_never_ends_fails_the_stream_at_its_bound(host, hostile_peer):
    """A peer that sends one line without a line feed is not kept without end:
    past 16 MiB the stream ends with the error event, while the peer still
    holds the connection open."""
    held = threading.Event()

    def endless_line(conn):
        read_head(conn)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: ok\ndata: ")
        piece = b"a" * 65536
        for _ in range(17 * 16):
            conn.sendall(piece)
        held.wait(60)

    peer = hostile_peer(endless_line)
    try:
        start(host, "long", f"http://127.0.0.1:{peer.port}/v1/chat")
        error = host.wait_event("ai-stream-error-long", timeout=60)
        assert error["payload"] == "event stream line longer than 16777216 bytes"
        assert [e["payload"] for e in host.events("ai-stream-chunk-long")] == ["ok"]
        assert not host.events("ai-stream-done-long")
        assert host.call("ai_stream_cancel", {"streamId": "long"}) is False
    finally:
        held.set()
