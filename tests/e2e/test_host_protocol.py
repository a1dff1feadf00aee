"""The host's line protocol: every call is answered once under its own id,
malformed lines do not stop the host, event names are checked."""
from http_fixtures import certs, nginx, request, send  # noqa: F401


def test_events_whose_name_holds_a_blank_or_a_full_stop_are_not_delivered(host, nginx):
    for stream_id in ["a b", "a.b", "ok_1"]:
        r = send(host, request(nginx.url("/events"), stream_id=stream_id))
        assert r["streaming"] is True
        # Once the stream has left the registry, everything it emits has been emitted.
        while host.call("http_stream_cancel", {"streamId": stream_id}):
            pass
    names = {e["event"] for e in host.events()}
    assert "http-stream-done-ok_1" in names
    assert not [n for n in names if "a b" in n or "a.b" in n]
