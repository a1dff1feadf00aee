"""Public requests relayed through a tunnel of zolvet-host to real local
programs, driven from the fake relay (tests/support/fake_relay.py)."""
import base64
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from fake_relay import FakeRelay  # noqa: E402
from http_fixtures import Listener, free_port, serving_http  # noqa: E402


class Local(BaseHTTPRequestHandler):
    """A small local program: files of a given size, a redirect, a 204 and an echo."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/bytes/"):
            size = int(self.path.split("/")[2].split("?")[0])
            body = bytes(i % 251 for i in range(size))
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.send_header("Set-Cookie", "a=1")
            self.send_header("Set-Cookie", "b=2")
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/elsewhere")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/empty":
            self.send_response(204)
            self.end_headers()
        elif self.path == "/events":
            # A dev server's live reload: one event every 200 ms, never ending.
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                for n in range(600):
                    event = f"data: {n}\n\n".encode()
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
            self.close_connection = True
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    do_HEAD = do_GET

    def do_POST(self):
        # http.server answers "Expect: 100-continue" with an interim 100 first.
        body = self.rfile.read(int(self.headers["Content-Length"]))
        answer = b"got %d" % len(body)
        self.send_response(201)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


@pytest.fixture
def local():
    with serving_http(Local) as port:
        yield port


class RawServer:
    """Accepts one connection at a time and records what arrives; answers a
    fixed response once the request's end marker has been read."""

    def __init__(self, answer=b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", end=b"\r\n\r\n"):
        self.answer, self.end = answer, end
        self.received = []
        self.listener = Listener(self._answer, 8)
        self.port = self.listener.port

    def _answer(self, conn):
        data = b""
        conn.settimeout(10)
        try:
            while not data.endswith(self.end) and (self.end not in data or self.end == b"\r\n\r\n"):
                piece = conn.recv(65536)
                if not piece:
                    break
                data += piece
                if self.end == b"\r\n\r\n" and b"\r\n\r\n" in data:
                    break
            self.received.append(data)
            conn.sendall(self.answer)
        except OSError:
            self.received.append(data)
        finally:
            conn.close()

    def close(self):
        self.listener.close()


def open_tunnel(host, relay, port, tunnel_id="t1"):
    host.call("sync_set_auth", {"token": "tok", "baseUrl": "http://127.0.0.1:9", "clientId": "dev1", "userId": "u1"})
    host.call("tunnel_open", {"runId": "r", "port": port, "tunnelId": tunnel_id, "socketUrl": relay.url})
    host.wait_event("tunnel-status", lambda p: p["tunnelId"] == tunnel_id and p["state"] == "connected")
    return relay.wait_joined(1)


def test_body_in_full_parts_headers_and_the_log_line(host, local):
    with FakeRelay() as relay:
        open_tunnel(host, relay, local)
        resp = relay.start_request("r1", path="/bytes/200000", query="?x=1")
        assert resp.done.wait(30)
        assert resp.status == 200 and resp.ended and resp.error is None
        assert [len(resp.chunks[i]) for i in sorted(resp.chunks)] == [65536, 65536, 65536, 3392]
        assert resp.body == bytes(i % 251 for i in range(200000))
        assert ["set-cookie", "a=1"] in resp.headers and ["set-cookie", "b=2"] in resp.headers
        assert all(name == name.lower() for name, _ in resp.headers)
        line = host.wait_event("tunnel-request")["payload"]
        assert list(line) == ["method", "path", "status", "ms", "bytes", "tunnelId"]
        assert (line["method"], line["path"], line["status"], line["bytes"], line["tunnelId"]) == (
            "GET", "/bytes/200000", 200, 200000, "t1")
        # Numeric ids are answered as text.
        resp = relay.start_request(7, path="/redirect")
        assert resp.done.wait(30)
        assert relay.responses["7"].status == 302
        assert ["location", "/elsewhere"] in resp.headers
        for method in ("GET", "HEAD"):
            resp = relay.start_request(f"e-{method}", method=method, path="/empty" if method == "GET" else "/bytes/10")
            assert resp.done.wait(30)
            assert resp.ended and resp.chunks == {}
        status = host.wait_event("tunnel-status", lambda p: p["requests"] >= 4, timeout=10)["payload"]
        assert status["bytesOut"] == 200000


def test_credit_window_waits_for_acks(host, local):
    with FakeRelay(auto_ack=False) as relay:
        open_tunnel(host, relay, local)
        resp = relay.start_request("big", path="/bytes/1048576")
        relay.wait_frame("res_chunk", count=8)
        time.sleep(0.5)
        assert len(relay.frames_of("res_chunk")) == 8
        relay.ack("big", 3)
        relay.wait_frame("res_chunk", count=12)
        time.sleep(0.5)
        assert len(relay.frames_of("res_chunk")) == 12
        relay.ack("big", 2)  # stale: nothing more
        relay.ack("big", 40)  # never sent: nothing more
        time.sleep(0.3)
        assert len(relay.frames_of("res_chunk")) == 12
        relay.ack("big", 11)
        for seq in range(12, 16):
            relay.wait_frame("res_chunk", count=seq + 1)
            relay.ack("big", seq)
        assert resp.done.wait(30) and resp.ended
        assert len(resp.body) == 1048576


def test_refusals(host, local):
    with FakeRelay() as relay:
        open_tunnel(host, relay, local)
        cases = [
            ({"path": "//evil.example.com/x"}, "absolute_uri_refused"),
            ({"path": "x"}, "absolute_uri_refused"),
            ({"path": "/a b"}, "bad_path"),
            ({"path": "/a?b"}, "bad_path"),
            ({"path": "/a#b"}, "bad_path"),
            ({"path": "/a\\b"}, "bad_path"),
            ({"path": ""}, "bad_path"),
            ({"path": "/" + "a" * 8192}, "bad_path"),
            ({"path": "/", "query": "a b"}, "bad_query"),
            ({"path": "/", "query": "q" * 16385}, "bad_query"),
            ({"path": "/", "method": "connect"}, "method_refused"),
            ({"path": "/", "method": "GE T"}, "method_refused"),
        ]
        for i, (over, reason) in enumerate(cases):
            args = {"method": "GET", "path": "/", "query": ""}
            args.update(over)
            resp = relay.start_request(f"x{i}", **args)
            assert resp.done.wait(10), over
            assert resp.error == reason, over
        # An unusable id is ignored without a reply; a lone "?" adds nothing.
        relay.push("req_start", {"rid": "r" * 129, "method": "GET", "path": "/bytes/1"})
        resp = relay.start_request("q", path="/bytes/3", query="?")
        assert resp.done.wait(10) and resp.status == 200
        assert "r" * 129 not in relay.responses
        # A chunk that is not Base64, and one too large.
        relay.push("req_start", {"rid": "c1", "method": "POST", "path": "/", "has_body": True})
        relay.push("req_chunk", {"rid": "c1", "seq": 0, "data_b64": "!!"})
        relay.push("req_start", {"rid": "c2", "method": "POST", "path": "/", "has_body": True})
        relay.push("req_chunk", {"rid": "c2", "seq": 0, "data_b64": base64.b64encode(b"x" * 65537).decode()})
        relay.wait_for(lambda r: r.responses.get("c1") and r.responses["c1"].error and
                       r.responses.get("c2") and r.responses["c2"].error, 10)
        assert (relay.responses["c1"].error, relay.responses["c2"].error) == ("bad_chunk", "body_too_large")


def test_bodies_reach_the_local_program_exactly(host):
    raw = RawServer()
    try:
        with FakeRelay() as relay:
            open_tunnel(host, relay, raw.port)
            headers = [("Host", "pub.example.com"), ("X-Forwarded-Host", "fake"), ("Connection", "keep-alive, X-Secret"),
                       ("x-secret", "1"), ("Content-Length", "11"), ("x-bad", "a\nb"), ("Keep-Alive", "5")]
            raw.end = b"hello world"
            resp = relay.start_request("b1", method="post", path="/p", query="k=v", headers=headers,
                                       body=b"hello world")
            assert resp.done.wait(30) and resp.status == 200 and resp.body == b"ok"
            sent = raw.received[-1]
            head, _, body = sent.partition(b"\r\n\r\n")
            lines = head.decode().split("\r\n")
            assert lines[0] == "POST /p?k=v HTTP/1.1"
            fields = [tuple(l.split(": ", 1)) for l in lines[1:]]
            assert ("host", f"localhost:{raw.port}") in fields
            assert ("x-forwarded-host", "pub.example.com") in fields
            assert ("x-forwarded-proto", "https") in fields
            assert ("content-length", "11") in fields
            names = [name for name, _ in fields]
            for gone in ("x-secret", "x-bad", "keep-alive", "connection", "transfer-encoding"):
                assert gone not in names
            assert body == b"hello world"
            acks = [f["frame"][4] for f in relay.frames_of("ack")]
            assert acks == [{"rid": "b1", "seq": 0}]

            # Without a length the body goes chunked.
            raw.end = b"0\r\n\r\n"
            resp = relay.start_request("b2", method="PUT", path="/c", body=b"abc")
            assert resp.done.wait(30) and resp.status == 200
            head, _, body = raw.received[-1].partition(b"\r\n\r\n")
            assert b"transfer-encoding: chunked" in head.lower()
            assert body == b"3\r\nabc\r\n0\r\n\r\n"

            # A declared length the body does not keep fails the call.
            raw.end = b"\r\n\r\n"
            for rid, declared in (("short", "20"), ("long", "2")):
                resp = relay.start_request(rid, method="POST", path="/", headers=[("content-length", declared)],
                                           body=b"0123456789")
                assert resp.done.wait(30)
                assert resp.error == "upstream_error", rid
    finally:
        raw.close()


def test_nothing_listening_and_no_answer(host):
    closed = free_port()
    with FakeRelay() as relay:
        open_tunnel(host, relay, closed)
        resp = relay.start_request("u", path="/")
        assert resp.done.wait(30)
        assert resp.error == "upstream_unreachable"
        line = host.wait_event("tunnel-request")["payload"]
        assert (line["status"], line["bytes"]) == (502, 0)


CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"


# The program closes with part of the answer still unparsed: a short body, or
# chunked framing cut inside a size line or a trailer (which once kept the
# relay reading the closed connection over and over).
@pytest.mark.parametrize("answer, body", [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789", b"0123456789"),
    (CHUNKED + b"5\r\nhello\r\n7;ext", b"hello"),
    (CHUNKED + b"5\r\nhello\r\n0\r\nX-Trailer: t", b"hello"),
], ids=["length", "size-line", "trailer"])
def test_body_cut_midway_is_a_reset(host, answer, body):
    raw = RawServer(answer=answer)
    try:
        with FakeRelay() as relay:
            open_tunnel(host, relay, raw.port)
            resp = relay.start_request("cut", path="/")
            assert resp.done.wait(30)
            assert resp.status == 200
            assert resp.error == "upstream_reset" and not resp.ended
            assert resp.body == body
            assert all(name != "connection" for name, _ in resp.headers)
            line = host.wait_event("tunnel-request")["payload"]
            assert (line["status"], line["bytes"]) == (200, len(body))
    finally:
        raw.close()


def test_body_until_the_connection_closes(host):
    raw = RawServer(answer=b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b"z" * 70000)
    try:
        with FakeRelay() as relay:
            open_tunnel(host, relay, raw.port)
            resp = relay.start_request("eof", path="/")
            assert resp.done.wait(30)
            assert resp.ended and resp.error is None
            assert resp.body == b"z" * 70000
    finally:
        raw.close()


def test_an_event_stream_arrives_event_by_event(host, local):
    with FakeRelay() as relay:
        open_tunnel(host, relay, local)
        resp = relay.start_request("ev", path="/events")
        relay.wait_for(lambda r: len(resp.chunks) >= 3, 30)
        assert resp.status == 200 and ["content-type", "text/event-stream"] in resp.headers
        # Each chunk leaves as it comes (two may share a part on a busy machine).
        assert resp.body.startswith(b"data: 0\n\ndata: 1\n\ndata: 2\n\n")
        relay.push("req_cancel", {"rid": "ev"})


def test_interim_answers_are_read_past_and_only_the_final_one_relayed(host, local):
    with FakeRelay() as relay:
        open_tunnel(host, relay, local)
        body = b"u" * 5000
        resp = relay.start_request("c", method="POST", path="/upload", body=body,
                                   headers=[("content-length", str(len(body))), ("expect", "100-continue")])
        assert resp.done.wait(30)
        assert (resp.status, resp.body, resp.ended, resp.error) == (201, b"got 5000", True, None)
        line = host.wait_event("tunnel-request")["payload"]
        assert (line["status"], line["bytes"]) == (201, 8)
    hints = (b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
             b"HTTP/1.1 100 Continue\r\n\r\n"
             b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npage")
    raw = RawServer(answer=hints)
    try:
        with FakeRelay() as relay:
            open_tunnel(host, relay, raw.port, tunnel_id="t2")
            resp = relay.start_request("h", path="/")
            assert resp.done.wait(30)
            assert (resp.status, resp.body, resp.ended) == (200, b"page", True)
            assert all(name != "link" for name, _ in resp.headers)
            assert len(relay.frames_of("res_start")) == 1
    finally:
        raw.close()


class Counted(Local):
    """The small local program, noting the connection of each request and
    closing one that idles for three seconds."""
    peers = []
    idle_closed = threading.Event()
    timeout = 3

    def do_GET(self):
        type(self).peers.append(self.client_address)
        super().do_GET()

    def finish(self):
        super().finish()
        if self.client_address in type(self).peers:  # not the loopback probe
            type(self).idle_closed.set()


def test_calls_without_a_body_reuse_the_local_connection(host):
    with serving_http(Counted) as port, FakeRelay() as relay:
        open_tunnel(host, relay, port)
        for i in range(5):
            resp = relay.start_request(f"k{i}", path="/bytes/1000")
            assert resp.done.wait(30) and resp.status == 200 and len(resp.body) == 1000
        assert len(Counted.peers) == 5 and len(set(Counted.peers)) == 1
        # Closed by the program while idle: the next call still gets through.
        assert Counted.idle_closed.wait(30)
        resp = relay.start_request("after", path="/bytes/10")
        assert resp.done.wait(30) and resp.status == 200 and resp.ended
        assert len(set(Counted.peers)) == 2


def test_curl_through_the_public_front(host, local):
    with FakeRelay(public_front=True) as relay:
        open_tunnel(host, relay, local)
        base = f"http://127.0.0.1:{relay.public_port}"
        got = subprocess.run(["curl", "-s", "--noproxy", "*", "-D", "-", f"{base}/bytes/100000?x=1"],
                             capture_output=True, timeout=60)
        head, _, body = got.stdout.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.0 200") or head.startswith(b"HTTP/1.1 200")
        assert body == bytes(i % 251 for i in range(100000))
        redirect = subprocess.run(["curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                                   f"{base}/redirect"], capture_output=True, text=True, timeout=60)
        assert redirect.stdout == f"302 {base}/elsewhere"
        line = host.wait_event("tunnel-request", lambda p: p["path"] == "/bytes/100000")["payload"]
        assert (line["status"], line["bytes"]) == (200, 100000)
