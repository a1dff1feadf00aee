"""Response header names that are not text (a byte past ASCII) are left out
of the response record like a value that is not, so the response still
answers, and a streamed one streams, from a scripted server on 127.0.0.1."""
import pytest

from ftp_fixtures import hostile_peer  # noqa: F401
from http_fixtures import request, send

ODD_NAMES = b"Set-Cookie\xe9: a=b\r\nX-\xff\xfe: c\r\n"


def answer_with(head: bytes, body: bytes):
    def script(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        conn.sendall(head + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        while conn.recv(4096):
            pass
    return script


@pytest.mark.parametrize("odd", [ODD_NAMES, b"X-Caf\xc3\xa9: d\r\n"])
def test_a_header_name_that_is_not_ascii_is_left_out(host, hostile_peer, odd):
    peer = hostile_peer(answer_with(b"HTTP/1.1 200 OK\r\n" + odd + b"X-Ok: 1\r\nContent-Type: text/plain\r\n", b"hi"))
    r = send(host, request(f"http://127.0.0.1:{peer.port}/"))
    assert (r["status"], r["data"]) == (200, "hi")
    assert r["headers"]["x-ok"] == "1"
    assert sorted(r["headers"]) == ["connection", "content-length", "content-type", "x-ok"]


def test_a_stream_whose_head_has_such_a_name_streams(host, hostile_peer):
    events = b"data: one\n\ndata: two\n\n"
    peer = hostile_peer(answer_with(b"HTTP/1.1 200 OK\r\n" + ODD_NAMES + b"Content-Type: text/event-stream\r\n", events))
    r = send(host, request(f"http://127.0.0.1:{peer.port}/", stream_id="odd"))
    assert r["streaming"] is True and "x-\ufffd\ufffd" not in r["headers"]
    done = host.wait_event("http-stream-done-odd")
    assert done["payload"] is None and not host.events("http-stream-error-odd")
    chunks = "".join(e["payload"] for e in host.events("http-stream-chunk-odd"))
    assert "one" in chunks and "two" in chunks
