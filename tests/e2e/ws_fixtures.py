"""WebSocket peers on 127.0.0.1: a python3-websockets server (plain and
TLS), websocketd running `cat`, and a raw-socket peer for misbehaviour no
real server shows on purpose (never answering a close, a close frame without
code, dropping the connection)."""
import asyncio
import base64
import hashlib
import http
import json
import socket
import ssl
import subprocess
import threading

import pytest
import websockets

from http_fixtures import certs, free_port, stop, wait_port  # noqa: F401

BIG = 1024 * 1024 + 1


async def _handler(ws, path):
    if path == "/echo":
        async for message in ws:
            await ws.send(message)
    elif path == "/binary":
        await ws.send(b"\x00\xff")
        await ws.send("")
        await ws.wait_closed()
    elif path == "/bye":
        await ws.close(1001, "bye")
    elif path == "/big":
        await ws.send("x" * BIG)
        await ws.wait_closed()
    elif path == "/headers":
        await ws.send(json.dumps([[k.lower(), v] for k, v in ws.request_headers.raw_items()]))
        await ws.wait_closed()
    elif path == "/ping":
        pong = await ws.ping()
        await asyncio.wait_for(pong, 2)
        await ws.send("pong received")
        await ws.wait_closed()


async def _refuse_some(path, headers):
    if path == "/missing":
        return http.HTTPStatus.NOT_FOUND, [], b""
    return None


class WsServer:
    """The websockets server on a thread of its own: `port` plain, `tls_port` TLS."""

    def __init__(self, certs):
        self.loop = asyncio.new_event_loop()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certs.server_cert, certs.server_key)
        ready = threading.Event()

        async def start():
            options = dict(process_request=_refuse_some, max_size=None, compression=None)
            self.plain = await websockets.serve(_handler, "127.0.0.1", 0, **options)
            self.tls = await websockets.serve(_handler, "127.0.0.1", 0, ssl=context, **options)
            ready.set()

        self.thread = threading.Thread(target=self._run, args=(start,), daemon=True)
        self.thread.start()
        ready.wait(10)
        self.port = self.plain.sockets[0].getsockname()[1]
        self.tls_port = self.tls.sockets[0].getsockname()[1]

    def _run(self, start):
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(start())
        self.loop.run_forever()

    def url(self, path, tls=False):
        return f"wss://localhost:{self.tls_port}{path}" if tls else f"ws://127.0.0.1:{self.port}{path}"

    def close(self):
        async def shutdown():
            for server in (self.plain, self.tls):
                server.close()
                await server.wait_closed()
        asyncio.run_coroutine_threadsafe(shutdown(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


@pytest.fixture(scope="module")
def ws_server(certs):
    server = WsServer(certs)
    yield server
    server.close()


@pytest.fixture(scope="module")
def websocketd_cat():
    port = free_port()
    proc = subprocess.Popen(["websocketd", f"--port={port}", "--address=127.0.0.1", "cat"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    yield f"ws://127.0.0.1:{port}/"
    stop(proc)


# ------------------------------------------------------------- raw-socket peer

def _read_frame(conn):
    """(opcode, payload) of one client frame, or None when the socket ends."""
    def exact(n):
        data = b""
        while len(data) < n:
            piece = conn.recv(n - len(data))
            if not piece:
                raise EOFError
            data += piece
        return data
    try:
        b0, b1 = exact(2)
        length = b1 & 0x7F
        if length == 126:
            length = int.from_bytes(exact(2), "big")
        elif length == 127:
            length = int.from_bytes(exact(8), "big")
        mask = exact(4) if b1 & 0x80 else b"\0\0\0\0"
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(exact(length)))
        return b0 & 0x0F, payload
    except (EOFError, OSError):
        return None


def text_frame(payload: bytes, fin=True):
    """An unmasked server frame: text, or a continuation when `fin` is False
    for the first of several (opcode 0 for those that follow is up to the caller)."""
    head = bytes([(0x80 if fin else 0) | 0x1])
    if len(payload) < 126:
        head += bytes([len(payload)])
    elif len(payload) < 65536:
        head += bytes([126]) + len(payload).to_bytes(2, "big")
    else:
        head += bytes([127]) + len(payload).to_bytes(8, "big")
    return head + payload


FLOOD_FRAME = 60_000


# Frames no server may send, each answered by the client failing the
# connection; the peer then keeps TCP open and never closes it itself.
VIOLATIONS = {
    "text-not-utf8": b"\x81\x02\xff\xfe",
    "masked": b"\x81\x82\x01\x02\x03\x04" + bytes([ord("h") ^ 1, ord("i") ^ 2]),
    "close-code-1005": b"\x88\x02\x03\xed",
    "close-code-999": b"\x88\x02\x03\xe7",
    "rsv-bits": b"\xc1\x02hi",
    "fragmented-ping": b"\x09\x00",
    "ping-of-126-bytes": b"\x89\x7e\x00\x7e" + b"p" * 126,
    "unknown-opcode": b"\x83\x00",
    "continuation-first": b"\x80\x02hi",
}


class RawPeer:
    """Accepts the upgrade, then per path: `/ignore-close` reads and never
    answers; `/close-no-code` sends a close frame without code at once and
    never hangs up;
    `/answer-no-code` answers the client's close with a close frame without
    code; `/drop` closes the TCP connection; `/violation/<name>` sends the
    frame of VIOLATIONS[name] and then only reads; `/no-read` never reads and
    keeps the connection until the peer is closed; `/frame/<n>` sends one text
    frame of n bytes; `/fragments/<n>/<count>` one message in `count` frames
    of n bytes each; `/flood` sends frames of FLOOD_FRAME bytes without pause
    for as long as the client takes them (`sent` counts them). `frames` records
    what clients sent."""

    def __init__(self):
        self.stopped = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.frames = []
        self.sent = {}  # bytes of frames each flooding path got to send
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"ws://127.0.0.1:{self.port}{path}"

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            request = b""
            while b"\r\n\r\n" not in request:
                piece = conn.recv(4096)
                if not piece:
                    return
                request += piece
            lines = request.decode().split("\r\n")
            path = lines[0].split(" ")[1]
            key = next(line.split(":", 1)[1].strip() for line in lines if line.lower().startswith("sec-websocket-key:"))
            accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            if path == "/close-no-code":
                conn.sendall(b"\x88\x00")
            elif path == "/drop":
                return
            elif path == "/no-read":
                self.stopped.wait()
                return
            elif path.startswith("/violation/"):
                conn.sendall(VIOLATIONS[path.rsplit("/", 1)[1]])
            elif path.startswith("/frame/"):
                try:
                    conn.sendall(text_frame(b"x" * int(path.rsplit("/", 1)[1])))
                except OSError:
                    return  # refused from its header: the client hung up
            elif path.startswith("/fragments/"):
                size, count = (int(part) for part in path.split("/")[2:4])
                for i in range(count):
                    frame = bytearray(text_frame(b"x" * size, fin=i == count - 1))
                    if i > 0:
                        frame[0] &= 0xF0  # continuation
                    conn.sendall(bytes(frame))
            elif path == "/flood":
                frame = text_frame(b"f" * FLOOD_FRAME)
                try:
                    while not self.stopped.is_set():
                        conn.sendall(frame)
                        self.sent[path] = self.sent.get(path, 0) + len(frame)
                except OSError:
                    return
            while True:
                frame = _read_frame(conn)
                if frame is None:
                    return
                self.frames.append((path, frame))
                if frame[0] == 8 and path == "/answer-no-code":
                    conn.sendall(b"\x88\x00")
                if frame[0] == 8 and path not in ("/ignore-close", "/close-no-code") \
                        and not path.startswith("/violation/"):
                    return

    def close(self):
        self.stopped.set()
        self.sock.close()


@pytest.fixture(scope="module")
def raw_peer():
    peer = RawPeer()
    yield peer
    peer.close()
