"""A gzip body is read to its last byte: its members one after another
(RFC 1952), and data after the end of the encoded stream fails the call, from
a scripted server on 127.0.0.1."""
import gzip
import zlib

import pytest

from ftp_fixtures import hostile_peer  # noqa: F401
from http_fixtures import request, send, send_error


def answer_with(encoding: bytes, body: bytes):
    def script(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: " + encoding +
                     b"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        while conn.recv(4096):
            pass
    return script


def test_every_member_of_a_gzip_body_is_read(host, hostile_peer):
    peer = hostile_peer(answer_with(b"gzip", gzip.compress(b"hello ") + gzip.compress(b"world")))
    r = send(host, request(f"http://127.0.0.1:{peer.port}/"))
    assert (r["status"], r["data"], r["size"]) == (200, "hello world", 11)


@pytest.mark.parametrize("encoding,body", [
    (b"gzip", gzip.compress(b"hello ", mtime=0) + b"trailing garbage"),
    (b"deflate", zlib.compress(b"hello ") + b"x"),
], ids=["gzip", "deflate"])
def test_data_after_the_end_of_the_stream_fails_the_call(host, hostile_peer, encoding, body):
    peer = hostile_peer(answer_with(encoding, body))
    err = send_error(host, request(f"http://127.0.0.1:{peer.port}/"))
    assert err.startswith("error decoding response body"), err
