"""Peers that send without pause to a host whose reader is slow: every
stream reader waits for room in the host's output, so what a peer gets to
send stays a bounded distance ahead of what the reader took, and end of
input still ends the host at once."""
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time

from pathlib import Path

import pytest

from ws_fixtures import raw_peer  # noqa: F401

MiB = 1024 * 1024
# Above what the host and the kernel keep by design (8 MiB of output, a
# message being read, the sockets' buffers: about 20 MiB), below what a
# host without a bound reads in the seconds the test reads.
AHEAD_LIMIT = 32 * MiB
READER_RATE = 1.5 * MiB  # bytes a second
PIECE = b"data: " + b"y" * 60_000 + b"\n\n"


class EventStreamFlood:
    """An HTTP server answering every request with an endless event stream;
    `sent` counts the body bytes it got out."""

    def __init__(self):
        self.sent = 0
        self.stopped = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                piece = conn.recv(4096)
                if not piece:
                    return
                head += piece
            try:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n")
                while not self.stopped.is_set():
                    conn.sendall(PIECE)
                    self.sent += len(PIECE)
            except OSError:
                return

    def close(self):
        self.stopped.set()
        self.sock.close()


@pytest.fixture
def flood():
    server = EventStreamFlood()
    yield server
    server.close()


def terminal_writer(counter):
    """A program for the terminal that writes without pause and keeps the
    count of what it wrote in `counter`."""
    return (f"{sys.executable} -c \"import os\nn=0\nb=b'z'*65536\n"
            f"while True:\n n+=os.write(1,b)\n open('{counter}','w').write(str(n))\"\n")


class MailFlood:
    """An SMTP client delivering mails with a large subject without pause;
    `sent` counts the subject bytes of the mails the catcher accepted."""

    SUBJECT_LINES = 16  # folded lines of 60,000 bytes: each event carries about 1 MB

    def __init__(self, port):
        self.port = port
        self.sent = 0
        self.stopped = threading.Event()

    def start(self):
        threading.Thread(target=self._deliver, daemon=True).start()

    def _deliver(self):
        import smtplib
        folded = "\r\n ".join("s" * 60_000 for _ in range(self.SUBJECT_LINES))
        message = f"Subject: {folded}\r\nFrom: a@example.test\r\n\r\nbody\r\n".encode()
        try:
            with smtplib.SMTP("127.0.0.1", self.port, local_hostname="client.test", timeout=600) as s:
                while not self.stopped.is_set():
                    s.sendmail("a@example.test", ["b@example.test"], message)
                    self.sent += 60_000 * self.SUBJECT_LINES
        except (OSError, smtplib.SMTPException):
            return


class RelayFlood:
    """A tunnel relay sending public requests with long paths without pause
    to a local program that answers at once; each request's log line is an
    event. `sent` counts the path bytes of the requests answered."""

    PATH = "/" + "p" * 8000
    SENDERS = 8

    def __init__(self):
        self.sent = 0
        self.stopped = threading.Event()
        self.relay = None
        self.local = None

    def open(self):
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
        sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
        from fake_relay import FakeRelay

        class NotFound(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.local = ThreadingHTTPServer(("127.0.0.1", 0), NotFound)
        self.local.daemon_threads = True
        threading.Thread(target=self.local.serve_forever, daemon=True).start()
        self.relay = FakeRelay()
        self.relay.start()

    def start(self):
        for n in range(self.SENDERS):
            threading.Thread(target=self._send, args=(n,), daemon=True).start()

    def _send(self, n):
        i = 0
        while not self.stopped.is_set():
            i += 1
            try:
                resp = self.relay.start_request(f"{n}-{i}", path=self.PATH)
            except Exception:  # the host stopped reading: the send waits on
                continue
            while not resp.done.wait(1):
                if self.stopped.is_set():
                    return
            self.sent += len(self.PATH)

    def close(self):
        self.stopped.set()
        if self.relay:
            self.relay.stop()
        if self.local:
            self.local.shutdown()
            self.local.server_close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("source", ["ws", "http-stream", "ai-stream", "terminal", "mail", "tunnel"])
def test_a_flooding_peer_waits_for_a_slow_reader(tmp_path, raw_peer, flood, source):
    from conftest import HOST
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "d"),
               XDG_CONFIG_HOME=str(tmp_path / "c"), XDG_CACHE_HOME=str(tmp_path / "k"))
    proc = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env)
    counter = tmp_path / "written"
    url = f"http://127.0.0.1:{flood.port}/"
    mail = MailFlood(free_port())
    tunnel = RelayFlood()
    if source == "tunnel":
        tunnel.open()
    calls, marker = {
        "ws": ([("ws_connect", {"id": "f", "url": raw_peer.url("/flood")})], b'"ws-message-f"'),
        "http-stream": ([("send_http_request", {"request": {"method": "GET", "url": url, "headers": {},
                                                           "timeout_ms": 0, "stream_id": "f"}})],
                        b'"http-stream-chunk-f"'),
        "ai-stream": ([("ai_stream_start", {"streamId": "f", "url": url, "headers": {}, "body": None})],
                      b'"ai-stream-chunk-f"'),
        "terminal": ([("terminal_create", {"shell": "sh"}),
                      ("terminal_write", {"id": "term-1", "data": terminal_writer(counter)})],
                     b"zzzzzzzzzzzzzzzz"),
        "mail": ([("mail_catcher_start", {"port": mail.port})], b'"mailcatcher:message"'),
        "tunnel": ([("sync_set_auth", {"token": "tok", "baseUrl": "http://127.0.0.1:9", "clientId": "dev1",
                                       "userId": "u1"}),
                    ("tunnel_open", {"runId": "r", "port": tunnel.local and tunnel.local.server_address[1],
                                     "tunnelId": "t1", "socketUrl": tunnel.relay and tunnel.relay.url})],
                   b'"tunnel-request"'),
    }[source]

    def sent():
        if source == "ws":
            return raw_peer.sent.get("/flood", 0)
        if source == "mail":
            return mail.sent
        if source == "tunnel":
            return tunnel.sent
        if source == "terminal":
            try:
                return int(counter.read_text() or 0)
            except (OSError, ValueError):
                return 0
        return flood.sent

    taken = 0

    def read_until(mark, timeout=120):
        nonlocal taken
        seen = b""
        deadline = time.monotonic() + timeout
        while mark not in seen:
            assert select.select([proc.stdout], [], [], max(0, deadline - time.monotonic()))[0], f"no {mark!r}"
            piece = proc.stdout.read1(65536)
            assert piece, "the host ended"
            seen = seen[-len(mark) - 64:] + piece
            taken += len(piece)

    try:
        for i, (cmd, args) in enumerate(calls):
            proc.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args}).encode() + b"\n")
            proc.stdin.flush()
            read_until(b'{"id":%d,' % i)
        if source == "mail":
            mail.start()
        if source == "tunnel":
            read_until(b'"state":"connected"')
            tunnel.start()
        read_until(marker)
        # Nobody reads: the peer must come to a stop, not far ahead.
        last, still, deadline = -1, 0, time.monotonic() + 120
        while still < 10:
            now = sent()
            assert now - taken < AHEAD_LIMIT, f"the peer got {now - taken} bytes ahead of the reader"
            assert time.monotonic() < deadline, "the peer never stopped"
            still = still + 1 if now == last else 0
            last = now
            time.sleep(0.2)
        while taken < 8 * MiB:
            piece = proc.stdout.read1(65536)
            assert piece, "the host ended"
            taken += len(piece)
            assert sent() - taken < AHEAD_LIMIT, f"the peer got {sent() - taken} bytes ahead of the reader"
            time.sleep(len(piece) / READER_RATE)  # the slow side this is about
        threading.Thread(target=proc.stdout.read, daemon=True).start()
        proc.stdin.close()
        started = time.monotonic()
        assert proc.wait(12) == 0
        assert time.monotonic() - started < 12
    finally:
        mail.stopped.set()
        tunnel.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
