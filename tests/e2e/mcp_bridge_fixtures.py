"""The bridge program under test and a scripted HTTP peer for it.

`ScriptedEndpoint` is a raw-socket HTTP/1.1 server on 127.0.0.1 that records
every request (head and body) and answers each with what the test's
`respond(request)` returns: a list of byte pieces written one after the
other, so a test decides exactly how an answer arrives (split reads, a stream
held open, a connection cut). `Bridge` runs zolvet-mcp-bridge with pipes and
reads its output lines as they come.
"""
import os
import queue
import subprocess
import threading
from pathlib import Path

from http_fixtures import Listener

BUILD_DIR = Path(os.environ.get("ZOLVET_BUILD_DIR") or Path(__file__).resolve().parents[2] / "build")
BRIDGE = str(BUILD_DIR / "src" / "bin" / "zolvet-mcp-bridge")


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # list of (name, value) in arrival order
        self.body = body

    def header(self, name):
        """The value of the first header called `name` (any case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def has_header(self, name):
        return any(key.lower() == name.lower() for key, _ in self.headers)


class Hold:
    """A piece that makes the server wait until the test releases it."""

    def __init__(self):
        self.event = threading.Event()


class ScriptedEndpoint:
    def __init__(self, respond):
        self.respond = respond
        self.requests = queue.Queue()
        self._conns = []
        self.listener = Listener(self._accept, 16)
        self.port = self.listener.port
        self.url = f"http://127.0.0.1:{self.port}/mcp"

    def _accept(self, conn):
        self._conns.append(conn)
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                head, data = data.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                headers = []
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    headers.append((name, value.strip()))
                request = Request(method, path, headers, b"")
                length = int(request.header("content-length") or 0)
                while len(data) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                request.body, data = data[:length], data[length:]
                self.requests.put(request)
                keep_open = True
                for piece in self.respond(request):
                    if isinstance(piece, Hold):
                        piece.event.wait(60)
                    elif piece is None:
                        keep_open = False
                    else:
                        conn.sendall(piece)
                if not keep_open:
                    return
        except OSError:
            return
        finally:
            conn.close()

    def next_request(self, timeout=30):
        return self.requests.get(timeout=timeout)

    def close(self):
        self.listener.close()
        for conn in self._conns:
            try:
                conn.close()
            except OSError:
                pass


def answer(status, body=b"", content_type="application/json", extra=(), close=False):
    """One whole answer with a Content-Length, as one piece."""
    head = [f"HTTP/1.1 {status} X"]
    if content_type:
        head.append(f"Content-Type: {content_type}")
    head.extend(extra)
    head.append(f"Content-Length: {len(body)}")
    if close:
        head.append("Connection: close")
    pieces = [("\r\n".join(head) + "\r\n\r\n").encode() + body]
    if close:
        pieces.append(None)
    return pieces


STREAM_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
               b"Connection: close\r\nX-Accel-Buffering: no\r\n\r\n")


class Bridge:
    def __init__(self, args=(), env=None):
        full_env = dict(os.environ)
        full_env.pop("ZOLVET_MCP_TOKEN", None)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen([BRIDGE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env)
        self.lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.decode("utf-8"))
        self.lines.put(None)

    def send(self, text):
        data = text.encode("utf-8") if isinstance(text, str) else text
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def line(self, timeout=30):
        got = self.lines.get(timeout=timeout)
        assert got is not None, "the bridge ended its output"
        assert got.endswith("\n")
        return got[:-1]

    def finish(self, timeout=30):
        """Closes the input; answers (exit code, the lines still to come, stderr)."""
        self.proc.stdin.close()
        code = self.proc.wait(timeout=timeout)
        rest = []
        while True:
            got = self.lines.get(timeout=timeout)
            if got is None:
                break
            rest.append(got[:-1])
        return code, rest, self.proc.stderr.read().decode("utf-8")
