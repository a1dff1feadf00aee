"""Server-Sent Events responses streamed as events, and their cancellation."""
import base64
import time
import urllib.parse

from http_fixtures import EVENTS_TEXT, certs, echo, nginx, request, send  # noqa: F401


def sse_url(echo, pieces=None, raw=None, **query):
    if raw is not None:
        query.update(raw="1", pieces="|".join(base64.b64encode(p).decode() for p in raw))
    elif pieces is not None:
        query["pieces"] = "|".join(pieces)
    return echo.url("/sse?" + urllib.parse.urlencode(query))


def collect(host, stream_id, timeout=30):
    """Chunk payloads until the done event; fails on an error event."""
    chunks = []
    deadline = time.monotonic() + timeout
    while True:
        for ev in host.events():
            if ev["event"] in (f"http-stream-done-{stream_id}", f"http-stream-error-{stream_id}"):
                chunks = [e["payload"] for e in host.events(f"http-stream-chunk-{stream_id}")]
                assert ev["event"].startswith("http-stream-done-"), ev
                assert ev["payload"] is None
                return chunks
        assert time.monotonic() < deadline, "stream did not end"
        time.sleep(0.02)


def test_event_stream_from_nginx_is_delivered_as_chunks_then_done(host, nginx):
    r = send(host, request(nginx.url("/events"), stream_id="s1"))
    assert r["streaming"] is True and r["size"] == 0 and r["data"] == "" and r["temp_file"] is None
    assert "data_base64" not in r and r["headers"]["content-type"] == "text/event-stream"
    assert "".join(collect(host, "s1")) == EVENTS_TEXT
    assert host.call("http_stream_cancel", {"streamId": "s1"}) is False


def test_characters_split_across_network_chunks_arrive_whole(host, echo):
    snow = "\u2603".encode()  # three bytes
    raw = [b"data: a" + snow[:1], snow[1:] + b"b\n\n", b"\xff tail" + snow[:2]]
    send(host, request(sse_url(echo, raw=raw), stream_id="split"))
    assert collect(host, "split") == ["data: a", "\u2603b\n\n", "\ufffd tail", "\ufffd"]


def test_cancel_stops_the_stream_without_further_events(host, echo):
    send(host, request(sse_url(echo, forever="1", pause="0.05"), stream_id="live"))
    host.wait_event("http-stream-chunk-live")
    assert host.call("http_stream_cancel", {"streamId": "live"}) is True
    seen = len(host.events("http-stream-chunk-live"))
    time.sleep(0.4)
    assert len(host.events("http-stream-chunk-live")) == seen
    assert not host.events("http-stream-done-live") and not host.events("http-stream-error-live")
    assert host.call("http_stream_cancel", {"streamId": "live"}) is False


def test_a_second_stream_under_the_same_id_replaces_the_first(host, echo):
    send(host, request(sse_url(echo, forever="1", pause="0.05"), stream_id="dup"))
    host.wait_event("http-stream-chunk-dup")
    send(host, request(sse_url(echo, pieces=["data: second\n\n"], pause="0.3"), stream_id="dup"))
    host.wait_event("http-stream-done-dup", timeout=10)
    chunks = [e["payload"] for e in host.events("http-stream-chunk-dup")]
    # Every chunk after the second stream's first one is the second stream's.
    assert chunks[-1] == "data: second\n\n" and all(c.startswith("data: tick") for c in chunks[:-1])


def test_stream_id_with_other_content_types_answers_the_whole_body(host, echo):
    for content_type in ["application/json", "text/event-streams", ""]:
        url = sse_url(echo, pieces=["data: x\n\n"], pause="0", type=content_type)
        r = send(host, request(url, stream_id="plain"))
        assert "streaming" not in r and r["data"] == "data: x\n\n", content_type
    mixed = sse_url(echo, pieces=["data: y\n\n"], pause="0", type="Text/Event-Stream ; charset=utf-8")
    assert send(host, request(mixed, stream_id="mixed"))["streaming"] is True
    assert collect(host, "mixed") == ["data: y\n\n"]
    assert not host.events("http-stream-chunk-plain")


def test_a_body_that_breaks_off_ends_with_the_error_event(host, echo):
    send(host, request(sse_url(echo, pieces=["data: partial\n\n"], pause="0.1", short="1"), stream_id="cut"))
    error = host.wait_event("http-stream-error-cut")
    assert error["payload"].startswith("error decoding response body: ")
    assert [e["payload"] for e in host.events("http-stream-chunk-cut")] == ["data: partial\n\n"]
    assert not host.events("http-stream-done-cut")
    assert host.call("http_stream_cancel", {"streamId": "cut"}) is False


def test_end_of_input_stops_a_running_stream_and_the_host_exits(host, echo):
    send(host, request(sse_url(echo, forever="1", pause="0.05"), stream_id="endless"))
    host.wait_event("http-stream-chunk-endless")
    assert host.close(timeout=20) == 0
