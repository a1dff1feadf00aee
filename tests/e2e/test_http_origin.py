"""Credentials go only to the origin (scheme, host, port) they were given
for, on every redirect, against a peer that speaks TLS and plain HTTP on
one port."""
import json
import socket
import ssl
import threading

import pytest

from http_fixtures import Listener, certs, request, send, send_error  # noqa: F401


class OnePortPeer:
    """Answers TLS and plain HTTP on one port (the first byte decides).
    Each path is answered from `routes` (status, headers, body); every
    request is kept as (tls, method, path, headers, body)."""

    def __init__(self, certs):
        self.ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.ctx.load_cert_chain(certs.server_cert, certs.server_key)
        self.routes = {}
        self.requests = []
        self.arrived = threading.Condition()
        self.listener = Listener(self._handle, 16, threaded=True)
        self.port = self.listener.port

    def url(self, scheme, path):
        return f"{scheme}://127.0.0.1:{self.port}{path}"

    def _handle(self, conn):
        try:
            conn.settimeout(10)
            tls = conn.recv(1, socket.MSG_PEEK) == b"\x16"
            if tls:
                conn = self.ctx.wrap_socket(conn, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                piece = conn.recv(65536)
                if not piece:
                    return
                data += piece
            head, body = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, path, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            while len(body) < length:
                body += conn.recv(65536)
            with self.arrived:
                self.requests.append((tls, method, path, headers, body.decode("latin-1")))
                self.arrived.notify_all()
            status, extra, payload = self.routes.get(path, (200, {}, json.dumps(headers).encode()))
            reply = f"HTTP/1.1 {status} X\r\nContent-Length: {len(payload)}\r\nConnection: close\r\n"
            reply += "".join(f"{k}: {v}\r\n" for k, v in extra.items())
            conn.sendall(reply.encode() + b"\r\n" + payload)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            conn.close()

    def close(self):
        self.listener.close()


@pytest.fixture
def peer(certs):
    server = OnePortPeer(certs)
    yield server
    server.close()


@pytest.fixture
def host(start_host):
    return start_host()


def tls(certs):
    return {"client_certs": [], "ca_certs": [str(certs.ca)], "verify_ssl": True}


SECRETS = {"Authorization": "Bearer s3cret", "Cookie": "c=1", "Proxy-Authorization": "Basic eA=="}


def test_a_hop_from_https_to_plain_http_on_the_same_port_carries_no_credentials(host, peer, certs):
    peer.routes["/a"] = (302, {"Location": peer.url("http", "/b")}, b"")
    got = send(host, request(peer.url("https", "/a"), headers=SECRETS, tls=tls(certs)))
    assert got["status"] == 200
    plain = [r for r in peer.requests if not r[0]]
    assert [r[2] for r in plain] == ["/b"]
    assert not {"authorization", "cookie", "proxy-authorization"} & set(plain[0][3]), plain[0][3]
    # Within the origin they stay, also on a hop from plain http to https.
    peer.requests.clear()
    peer.routes["/c"] = (302, {"Location": "/d"}, b"")
    peer.routes["/e"] = (307, {"Location": peer.url("https", "/d")}, b"")
    for start in (peer.url("https", "/c"), peer.url("http", "/e")):
        headers = json.loads(send(host, request(start, headers=SECRETS, tls=tls(certs)))["data"])
        if start.startswith("https"):
            assert headers["authorization"] == "Bearer s3cret" and headers["cookie"] == "c=1"
        else:
            assert "authorization" not in headers and "cookie" not in headers


def test_a_token_form_is_never_resent_to_another_origin(host, peer):
    listener = socket.socket()  # a second origin: another port, never answered
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(0)
    try:
        other_url = f"http://127.0.0.1:{listener.getsockname()[1]}/token"
        peer.routes["/token"] = (307, {"Location": other_url}, b"")
        for command, fields in [
            ("oauth_client_credentials", {"client_id": "c", "client_secret": "s3cret"}),
            ("oauth_refresh_token", {"client_id": "c", "refresh_token": "r3fresh"}),
        ]:
            error = host.error_of(command, {"request": {"token_url": peer.url("http", "/token"), **fields}})
            assert error == (f"error following redirect for url ({other_url}): "
                             "the request's credentials are not sent to another origin"), error
            assert "s3cret" in peer.requests[-1][4] or "r3fresh" in peer.requests[-1][4]
        with pytest.raises(BlockingIOError):
            listener.accept()  # nothing ever connected to the other origin
    finally:
        listener.close()
