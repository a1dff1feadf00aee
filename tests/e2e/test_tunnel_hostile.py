"""Tunnelled responses under a relay that acknowledges oddly, drops the link
mid-window or goes away, and local programs that end answers early: every
body arrives whole and in order, no window overruns, nothing outlives its
link, and a kept local connection never carries one answer into the next."""
import base64
import hashlib
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from fake_relay import FakeRelay, Response  # noqa: E402
from http_fixtures import Listener, serving_http  # noqa: E402

WINDOW = 8


def pattern(size, seed):
    """Bytes that differ per response and per part: a part put in another
    response's place, or twice, shows."""
    block = hashlib.sha256(b"%d" % seed).digest() * 2048  # 64 KiB
    out = bytearray()
    n = 0
    while len(out) < size:
        out += hashlib.sha256(b"%d-%d" % (seed, n)).digest() + block[: 65536 - 32]
        n += 1
    return bytes(out[:size])


class Bodies(BaseHTTPRequestHandler):
    """/len/<size>/<seed> with a length; /chunked/<size>/<seed> in chunks of
    uneven sizes; /slow/<seed> a long answer sent a little at a time."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.split("/")
        if parts[1] == "slow":
            self.send_response(200)
            self.send_header("Content-Length", str(64 * 1024 * 1024))
            self.end_headers()
            try:
                for _ in range(1024):
                    self.wfile.write(b"s" * 65536)
                    time.sleep(0.01)
            except OSError:
                pass
            self.close_connection = True
            return
        size, seed = int(parts[2]), int(parts[3])
        body = pattern(size, seed)
        self.send_response(200)
        if parts[1] == "len":
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        at, step = 0, 1
        while at < size:
            piece = body[at:at + step]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            at += len(piece)
            step = step * 3 + 7 if step < 200000 else 1
        self.wfile.write(b"0\r\n\r\n")


    def do_POST(self):
        # Answers the SHA-256 of the body, sent with a length or chunked.
        if self.headers.get("Content-Length") is not None:
            body = self.rfile.read(int(self.headers["Content-Length"]))
        else:
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                body += self.rfile.read(size)
                self.rfile.readline()
                if size == 0:
                    break
        answer = hashlib.sha256(body).hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


@pytest.fixture
def bodies():
    with serving_http(Bodies) as port:
        yield port


def open_tunnel(host, relay, port, tunnel_id="t1"):
    host.call("sync_set_auth", {"token": "tok", "baseUrl": "http://127.0.0.1:9", "clientId": "dev1", "userId": "u1"})
    host.call("tunnel_open", {"runId": "r", "port": port, "tunnelId": tunnel_id, "socketUrl": relay.url})
    host.wait_event("tunnel-status", lambda p: p["tunnelId"] == tunnel_id and p["state"] == "connected")
    return relay.wait_joined(1)


class Acker:
    """Acknowledges each response in its own odd way and checks, for every
    part that arrives, that it is the next one and within the window of what
    has been acknowledged so far."""

    def __init__(self, styles):
        self.styles = styles              # rid -> style
        self.acked = {}                   # rid -> highest seq acknowledged
        self.seen = {}                    # rid -> seqs in arrival order
        self.faults = []

    def __call__(self, rid, seq):
        seen = self.seen.setdefault(rid, [])
        if seen and seq != seen[-1] + 1 or not seen and seq != 0:
            self.faults.append(f"{rid}: part {seq} after {seen[-1:]}")
        if seq > self.acked.get(rid, -1) + WINDOW:
            self.faults.append(f"{rid}: part {seq} with only {self.acked.get(rid, -1)} acknowledged")
        seen.append(seq)
        style = self.styles.get(rid, "each")
        acks = []
        if style == "each":
            acks = [seq]
        elif style == "twice":  # each one twice, then a stale one and one never sent
            acks = [seq, seq, max(seq - 3, 0), seq + 100000]
        elif style == "window":  # only once a whole window is in
            acks = [seq] if seq % WINDOW == WINDOW - 1 else []
        elif style == "behind":  # always one behind, the stray ids around it
            acks = [("nobody", 0), ("finished", 3)] + ([seq - 1] if seq > 0 else [])
        elif style == "none":
            acks = []
        out = []
        for a in acks:
            r, s = a if isinstance(a, tuple) else (rid, a)
            out.append((r, s))
            if r == rid and s <= seq:
                self.acked[rid] = max(self.acked.get(rid, -1), s)
        return out


def test_parts_of_concurrent_responses_arrive_whole_in_order_and_within_the_window(host, bodies):
    cases = {
        "each": ("len", 3 * 1024 * 1024 + 17, 1),
        "twice": ("chunked", 2 * 1024 * 1024 + 5, 2),
        "window": ("len", 2 * 1024 * 1024, 3),
        "behind": ("chunked", 1024 * 1024 + 65535, 4),
        "small": ("len", 1, 5),
    }
    acker = Acker({rid: rid if rid != "small" else "each" for rid in cases})
    with FakeRelay(ack_policy=acker) as relay:
        open_tunnel(host, relay, bodies)
        # "finished" ends before the others: acknowledgements for it come later.
        done = relay.start_request("finished", path="/len/10/9")
        assert done.done.wait(30) and done.ended
        started = {rid: relay.start_request(rid, path=f"/{kind}/{size}/{seed}")
                   for rid, (kind, size, seed) in cases.items()}
        for rid, (kind, size, seed) in cases.items():
            resp = started[rid]
            assert resp.done.wait(120), rid
            assert resp.ended and resp.error is None, rid
            assert resp.body == pattern(size, seed), rid
            frames = [f["frame"][4]["seq"] for f in relay.frames_of("res_chunk") if f["frame"][4]["rid"] == rid]
            assert frames == list(range(len(frames))), rid
        assert acker.faults == []


def test_link_dropped_mid_window_leaves_nothing_for_the_next_link(host, bodies):
    acker = Acker({"old": "none"})
    with FakeRelay(ack_policy=acker) as relay:
        open_tunnel(host, relay, bodies)
        relay.start_request("old", path="/len/4194304/7")
        relay.wait_frame("res_chunk", count=WINDOW)
        relay.drop_tcp()
        relay.wait_joined(2)
        resp = relay.start_request("new", path="/chunked/300000/8")
        assert resp.done.wait(30) and resp.ended
        assert resp.body == pattern(300000, 8)
        stale = [f for f in relay.frames if f["conn"] == 2 and isinstance(f["frame"][4], dict)
                 and f["frame"][4].get("rid") == "old"]
        assert stale == []
        assert acker.faults == []


@pytest.mark.parametrize("how", ["exit", "tunnel_close", "tunnel_closed"])
def test_ending_with_a_full_window_and_a_part_in_hand(start_host, bodies, how):
    host = start_host()
    acker = Acker({"full": "none"})
    with FakeRelay(ack_policy=acker) as relay:
        open_tunnel(host, relay, bodies)
        relay.start_request("full", path="/len/8388608/3")
        relay.wait_frame("res_chunk", count=WINDOW)
        if how == "exit":
            started = time.monotonic()
            assert host.close() == 0
            assert time.monotonic() - started < 10
            return
        if how == "tunnel_close":
            assert host.call("tunnel_close", {"tunnelId": "t1"}) == 1
        else:
            relay.push("tunnel_closed", {"reason": "closed"})
        host.wait_event("tunnel-status", lambda p: p["tunnelId"] == "t1" and p["state"] == "closed")
        # A new tunnel on the same program answers whole.
        host.call("tunnel_open", {"runId": "r", "port": bodies, "tunnelId": "t2", "socketUrl": relay.url})
        host.wait_event("tunnel-status", lambda p: p["tunnelId"] == "t2" and p["state"] == "connected")
        conn = relay.wait_joined(2)
        resp = relay.start_request("again", path="/len/700000/4", conn=conn)
        assert resp.done.wait(30) and resp.ended
        assert resp.body == pattern(700000, 4)
        assert len(relay.frames_of("res_chunk")) == WINDOW + len(resp.chunks)
    assert host.close() == 0


class Connections:
    """A local program that answers each request on a connection from a
    script of raw answers per path, keeping every connection open, and
    records which connection each request came on."""

    def __init__(self, answers):
        self.answers = answers
        self.requests = []                # (connection number, request line)
        self.count = 0
        self.lock = threading.Lock()
        self.listener = Listener(self._serve, 16, threaded=True)
        self.port = self.listener.port

    def _serve(self, conn):
        with self.lock:
            self.count += 1
            number = self.count
        conn.settimeout(30)
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    piece = conn.recv(65536)
                    if not piece:
                        return
                    data += piece
                head, _, data = data.partition(b"\r\n\r\n")
                line = head.split(b"\r\n")[0].decode()
                with self.lock:
                    self.requests.append((number, line))
                answer = self.answers[line.split(" ")[1]]
                if callable(answer):
                    if not answer(conn):
                        return
                else:
                    conn.sendall(answer)
        except OSError:
            pass
        finally:
            conn.close()


def test_a_kept_connection_never_carries_one_answer_into_the_next(host):
    fine = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine"

    def endless(conn):
        # A long answer the relay gives up on midway; the rest would follow.
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n")
        try:
            while True:
                conn.sendall(b"L" * 65536)
        except OSError:
            return False

    def short(conn):
        # Closed four bytes into ten.
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfour")
        return False

    server = Connections({
        "/fine": fine,
        "/endless": endless,
        # More than the length says: what follows would read as the next answer.
        "/over": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil",
        # A HEAD answered with a body anyway.
        "/head": b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nevil",
        "/short": short,
    })
    try:
        acker = Acker({"cut": "none"})
        with FakeRelay(ack_policy=acker) as relay:
            open_tunnel(host, relay, server.port)
            n = 0

            def next_is_fine():
                nonlocal n
                n += 1
                resp = relay.start_request(f"f{n}", path="/fine")
                assert resp.done.wait(30) and resp.ended
                assert (resp.status, resp.body) == (200, b"fine")

            next_is_fine()
            relay.start_request("cut", path="/endless")
            relay.wait_frame("res_chunk", count=WINDOW)
            relay.push("req_cancel", {"rid": "cut"})
            next_is_fine()
            for rid, method, path in (("o", "GET", "/over"), ("h", "HEAD", "/head")):
                resp = relay.start_request(rid, method=method, path=path)
                assert resp.done.wait(30) and resp.ended, rid
                next_is_fine()
                next_is_fine()
            resp = relay.start_request("s", path="/short")
            assert resp.done.wait(30) and resp.error == "upstream_reset"
            next_is_fine()
    finally:
        server.listener.close()
    # No request follows, on its connection, an answer cut off or followed by stray bytes.
    for ended in ("GET /endless", "GET /over", "HEAD /head", "GET /short"):
        at = next(i for i, (_, line) in enumerate(server.requests) if line.startswith(ended + " "))
        conn = server.requests[at][0]
        assert [line for c, line in server.requests[at + 1:] if c == conn] == [], ended
    # ... while a whole answer's connection serves the next call.
    assert len({c for c, line in server.requests if line.startswith("GET /fine")}) < 7


def test_hostile_frames_cost_one_bounded_call(host, bodies):
    with FakeRelay() as relay:
        open_tunnel(host, relay, bodies)
        relay.push("req_start", {"rid": "b", "method": "POST", "path": "/len/1/1", "has_body": True})
        deep = "[" * 200000 + "]" * 200000
        relay.send_text('[null,null,"tunnel:t1","req_chunk",{"rid":"b","seq":0,"data_b64":' + deep + "}]")
        for payload in ({"rid": "b", "seq": "0", "data_b64": 5}, {"rid": "b", "seq": -1, "data_b64": None},
                        [{"rid": "b"}], {"rid": ["b"], "seq": 0, "data_b64": "AAAA"}):
            relay.push("req_chunk", payload)
        for seq in (-1, 10 ** 30, "3", None, 1.5, 2 ** 64 - 1):
            relay.push("ack", {"rid": "b", "seq": seq})
        # A frame just under the relay socket's limit: parts are at most 64 KiB.
        relay.push("req_start", {"rid": "huge", "method": "POST", "path": "/len/1/1", "has_body": True})
        relay.push("req_chunk", {"rid": "huge", "seq": 0, "data_b64": "QUFB" * (15 * 1024 * 1024 // 4)})
        relay.wait_for(lambda r: r.responses.get("huge") and r.responses["huge"].error, 60)
        assert relay.responses["huge"].error == "body_too_large"
        relay.wait_for(lambda r: r.responses.get("b") and r.responses["b"].error, 60)
        assert relay.responses["b"].error == "bad_chunk"
        resp = relay.start_request("after", path="/chunked/200000/6")
        assert resp.done.wait(30) and resp.body == pattern(200000, 6)


def test_more_responses_than_calls_at_once_each_arrive_whole(host, bodies):
    # Past the 32 calls at a time: the others wait for a call and then get
    # buffers of their own.
    acker = Acker({})
    with FakeRelay(ack_policy=acker) as relay:
        open_tunnel(host, relay, bodies)
        sizes = {f"m{i}": 65536 * (i % 5) + i * 977 for i in range(48)}
        started = {rid: relay.start_request(rid, path=f"/{'len' if i % 2 else 'chunked'}/{size}/{100 + i}")
                   for i, (rid, size) in enumerate(sizes.items())}
        for i, (rid, size) in enumerate(sizes.items()):
            resp = started[rid]
            assert resp.done.wait(120) and resp.ended, rid
            assert resp.body == pattern(size, 100 + i), rid
        assert acker.faults == []


def test_a_head_too_large_is_refused_and_the_next_call_answered(host):
    huge = b"HTTP/1.1 200 OK\r\n" + b"X-Big: " + b"h" * 200000 + b"\r\nContent-Length: 2\r\n\r\nok"
    server = Connections({"/huge": huge, "/fine": b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine"})
    try:
        with FakeRelay() as relay:
            open_tunnel(host, relay, server.port)
            resp = relay.start_request("h", path="/huge")
            assert resp.done.wait(30) and resp.error == "upstream_error" and resp.status is None
            resp = relay.start_request("f", path="/fine")
            assert resp.done.wait(30) and resp.body == b"fine"
    finally:
        server.listener.close()


def test_request_bodies_arrive_whole_chunk_by_chunk(host, bodies):
    with FakeRelay() as relay:
        open_tunnel(host, relay, bodies)
        for rid, size, declared in (("len", 3 * 1024 * 1024 + 5, True), ("chunked", 2 * 1024 * 1024 + 65535, False)):
            body = pattern(size, 11 if declared else 12)
            headers = [("content-length", str(size))] if declared else []
            resp = relay.responses[rid] = Response()
            relay.push("req_start", {"rid": rid, "method": "POST", "path": "/", "has_body": True,
                                     "headers": [list(h) for h in headers]})
            # Sized oddly too: a one-byte piece and an empty one before the full ones.
            pieces = [body[:1], body[1:65536], b""] + [body[at:at + 65536] for at in range(65536, size, 65536)]
            for seq, piece in enumerate(pieces):
                # Eight may wait untaken: the next goes once the one eight back is acknowledged.
                if seq >= 8:
                    relay.wait_for(lambda r: any(f["frame"][4] == {"rid": rid, "seq": seq - 8}
                                                 for f in r.frames_of("ack")), 30)
                relay.push("req_chunk", {"rid": rid, "seq": seq, "data_b64": base64.b64encode(piece).decode()})
            relay.push("req_end", {"rid": rid})
            assert resp.done.wait(60) and resp.error is None, rid
            assert resp.body == hashlib.sha256(body).hexdigest().encode(), rid
