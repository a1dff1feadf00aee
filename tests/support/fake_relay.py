"""A stand-in for the account's tunnel relay, for tests.

It speaks the relay's side of the tunnel channel over a WebSocket on
127.0.0.1 (path anything, conventionally /socket/websocket): JSON array
frames [join_ref, ref, topic, event, payload]. Only what a client can see is
modelled:

- handshakes are recorded (path and query), or refused with an HTTP status
  (`refuse_handshakes`);
- the join of each connection is answered as scripted (`script_joins`): an
  "ok" reply with response fields, a refusal with a reason, no reply at
  all, or a reply after a delay; connections past the script get "ok";
- pushes to the newest connection: "ping", "tunnel_closed", "phx_error",
  "phx_close", any event on any topic, raw (malformed) text, a Close frame,
  or a dropped TCP connection;
- requests injected as "req_start"/"req_chunk"/"req_end" frames, with the
  client's response frames ("res_start", "res_chunk", "res_end",
  "res_error") collected per `rid` and each "res_chunk" acknowledged at once,
  withheld (`auto_ack`), or answered with the acknowledgements a test's
  `ack_policy(rid, seq)` lists (in order, any seq, stale or unknown);
- every frame the client sends is recorded with its connection and time.

A public HTTP front (`public_port`) turns each HTTP request into a relayed
request on the newest joined connection and answers with what comes back.

Use it from pytest (`with FakeRelay() as relay: relay.url`) or run it as a
program: it prints "LISTENING <port> <public port>" and serves until its
standard input closes.
"""
import asyncio
import base64
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import websockets


class Response:
    """What the client answered to one relayed request."""

    def __init__(self):
        self.status = None
        self.headers = []
        self.chunks = {}
        self.error = None
        self.ended = False
        self.done = threading.Event()
        self.sent_at = None           # perf_counter when "req_start" left the relay
        self.finished_at = None       # ... and when "res_end" or "res_error" arrived

    light = False                     # chunks kept as Base64 text (FakeRelay(light_chunks=True))

    @property
    def body(self):
        if self.light:
            return b"".join(base64.b64decode(self.chunks[k]) for k in sorted(self.chunks))
        return b"".join(self.chunks[k] for k in sorted(self.chunks))

    @property
    def body_length(self):
        if not self.light:
            return sum(len(c) for c in self.chunks.values())
        return sum(len(c) // 4 * 3 - c[-2:].count("=") for c in self.chunks.values())


class Connection:
    def __init__(self, index, ws, path):
        self.index = index
        self.ws = ws
        self.path = path
        self.topic = None
        self.join_ref = None
        self.joined = False
        self.closed = False
        self.pong = None              # a future a timed ping waits on


class FakeRelay:
    def __init__(self, auto_ack=True, public_front=False, light_chunks=False, ack_policy=None):
        self.auto_ack = auto_ack
        # Called on the relay's loop with (rid, seq) for each "res_chunk";
        # answers the (rid, seq) acknowledgements to send back at once.
        self.ack_policy = ack_policy
        # For benchmarks: "res_chunk" frames are not decoded as JSON nor
        # recorded, and their data is kept as Base64 text (Response.body
        # still decodes it).
        self.light_chunks = light_chunks
        self.handshakes = []          # {"path", "query": [(k, v)], "time"}
        self.frames = []              # {"conn", "time", "frame"}
        self.responses = {}           # rid -> Response
        self._joins = []              # per connection: None (ok), or a script dict
        self._refuse = []             # HTTP statuses for the next handshakes
        self._conns = []
        self._cv = threading.Condition()
        self._loop = asyncio.new_event_loop()
        self._server = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self.port = None
        self._public = None
        self.public_port = None
        self._public_front = public_front
        self.on_event = None          # called with a dict per handshake, connection, frame and close

    # --- life ---------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        started = threading.Event()

        async def boot():
            self._server = await websockets.serve(
                self._serve, "127.0.0.1", 0, process_request=self._process_request,
                max_size=32 * 1024 * 1024, ping_interval=None)
            self.port = self._server.sockets[0].getsockname()[1]
            started.set()

        self._thread.start()
        asyncio.run_coroutine_threadsafe(boot(), self._loop)
        started.wait(10)
        if self._public_front:
            self._start_public_front()

    def stop(self):
        async def down():
            for c in self._conns:
                c.ws.transport.abort()
            self._server.close()
            await asyncio.wait_for(self._server.wait_closed(), 3)
            # Let the handlers see their connections end before the loop stops.
            pending = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            if pending:
                await asyncio.wait(pending, timeout=2)
        try:
            asyncio.run_coroutine_threadsafe(down(), self._loop).result(8)
        except Exception:
            pass
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)
        if self._public:
            self._public.shutdown()
            self._public.server_close()

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_forever()

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/socket"

    # --- scripting ----------------------------------------------------------

    def script_joins(self, *scripts):
        """Join answers for the next connections, in order. Each is
        {"ok": {response fields}}, {"refuse": reason or None}, {"none": True}
        or any of those with "delay": seconds."""
        with self._cv:
            self._joins.extend(scripts)

    def refuse_handshakes(self, *statuses):
        with self._cv:
            self._refuse.extend(statuses)

    # --- pushes to the newest connection ------------------------------------

    def _newest(self):
        with self._cv:
            return self._conns[-1]

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(10)

    def send_text(self, text, conn=None):
        c = conn or self._newest()
        self._call(c.ws.send(text))

    def push(self, event, payload=None, topic=None, ref=None, conn=None):
        c = conn or self._newest()
        frame = [c.join_ref, ref, topic or c.topic, event, {} if payload is None else payload]
        self.send_text(json.dumps(frame), c)

    def close_socket(self, conn=None):
        c = conn or self._newest()
        self._call(c.ws.close())

    def drop_tcp(self, conn=None):
        c = conn or self._newest()
        self._loop.call_soon_threadsafe(c.ws.transport.abort)

    # --- requests -----------------------------------------------------------

    def start_request(self, rid, method="GET", path="/", query="", headers=(), body=None, conn=None):
        """Relays one request; answers its Response (filled as frames come)."""
        c = conn or self._newest()
        resp = Response()
        with self._cv:
            self.responses[str(rid)] = resp
        start = json.dumps([c.join_ref, None, c.topic, "req_start",
                            {"rid": rid, "method": method, "path": path, "query": query,
                             "has_body": body is not None, "headers": [list(h) for h in headers]}])

        async def send_start():
            resp.sent_at = time.perf_counter()
            await c.ws.send(start)

        self._call(send_start())
        if body is not None:
            for seq, start in enumerate(range(0, len(body), 65536)):
                piece = body[start:start + 65536]
                self.push("req_chunk", {"rid": rid, "seq": seq,
                                        "data_b64": base64.b64encode(piece).decode()}, conn=c)
            self.push("req_end", {"rid": rid}, conn=c)
        return resp

    def time_pings(self, count, conn=None):
        """Sends `count` pings one after the other, each after the previous
        pong; answers the seconds from each ping to its pong."""
        c = conn or self._newest()

        async def rounds():
            times = []
            text = json.dumps([None, None, c.topic, "ping", {}])
            for _ in range(count):
                c.pong = self._loop.create_future()
                start = time.perf_counter()
                await c.ws.send(text)
                times.append(await asyncio.wait_for(c.pong, 10) - start)
            c.pong = None
            return times

        return asyncio.run_coroutine_threadsafe(rounds(), self._loop).result(count * 10 + 10)

    def ack(self, rid, seq, conn=None):
        self.push("ack", {"rid": rid, "seq": seq}, conn=conn)

    # --- observation --------------------------------------------------------

    def connections(self):
        with self._cv:
            return list(self._conns)

    def wait_for(self, predicate, timeout=30):
        """Waits until predicate(relay) holds; answers its value."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                value = predicate(self)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"relay condition not met; frames: {self.frames[-10:]}")
                self._cv.wait(left)

    def frames_of(self, event, conn=None):
        with self._cv:
            return [f for f in self.frames if f["frame"][3] == event and (conn is None or f["conn"] == conn)]

    def wait_frame(self, event, conn=None, count=1, timeout=30):
        found = self.wait_for(lambda r: len(r.frames_of(event, conn)) >= count and r.frames_of(event, conn),
                              timeout)
        return found[count - 1]

    def wait_connections(self, n, timeout=30):
        self.wait_for(lambda r: len(r._conns) >= n, timeout)
        return self._conns[n - 1]

    def wait_joined(self, n=1, timeout=30):
        self.wait_for(lambda r: len(r._conns) >= n and r._conns[n - 1].joined, timeout)
        return self._conns[n - 1]

    def wait_closed(self, conn, timeout=30):
        self.wait_for(lambda r: conn.closed, timeout)

    # --- the server side ----------------------------------------------------

    async def _process_request(self, path, headers):
        split = urlsplit(path)
        with self._cv:
            self.handshakes.append({"path": split.path, "query": parse_qsl(split.query, keep_blank_values=True),
                                    "time": time.monotonic()})
            refuse = self._refuse.pop(0) if self._refuse else None
            self._cv.notify_all()
        self._report({"kind": "handshake", "path": split.path,
                      "query": parse_qsl(split.query, keep_blank_values=True), "refused": refuse})
        if refuse:
            return (refuse, [("Content-Type", "text/plain")], b"refused\n")
        return None

    async def _serve(self, ws, path=None):
        with self._cv:
            conn = Connection(len(self._conns) + 1, ws, path)
            self._conns.append(conn)
            self._cv.notify_all()
        self._report({"kind": "connected", "conn": conn.index})
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    continue
                if self.light_chunks and await self._light_chunk(conn, message):
                    continue
                try:
                    frame = json.loads(message)
                except ValueError:
                    frame = [None, None, None, "<malformed>", message]
                with self._cv:
                    self.frames.append({"conn": conn.index, "time": time.monotonic(), "frame": frame})
                    self._cv.notify_all()
                self._report({"kind": "frame", "conn": conn.index, "frame": frame})
                await self._handle(conn, frame)
        except websockets.ConnectionClosed:
            pass
        finally:
            with self._cv:
                conn.closed = True
                self._cv.notify_all()
            self._report({"kind": "closed", "conn": conn.index})

    async def _light_chunk(self, conn, message):
        # [join_ref, ref, topic, "res_chunk", {"rid":..., "seq":N, "data_b64":"..."}]: the
        # small fields sit in the frame's head and the data runs to its tail.
        head = message[:400]
        marker = head.find('"res_chunk",{"rid":')
        if marker < 0:
            return False
        data_at = head.find(',"data_b64":"', marker)
        if data_at < 0:
            return False
        fields = json.loads(head[marker + 12:data_at] + "}")
        rid, seq = fields["rid"], fields["seq"]
        data = message[data_at + 13:-3]
        with self._cv:
            resp = self.responses.setdefault(str(rid), Response())
            resp.chunks[seq] = data
            resp.light = True
        if self.auto_ack:
            await conn.ws.send(json.dumps([conn.join_ref, None, conn.topic, "ack", {"rid": rid, "seq": seq}]))
        return True

    def _report(self, event):
        if self.on_event:
            self.on_event(event)

    async def _handle(self, conn, frame):
        join_ref, ref, topic, event, payload = frame
        if event == "pong" and conn.pong and not conn.pong.done():
            conn.pong.set_result(time.perf_counter())
        if event == "phx_join":
            conn.topic = topic
            conn.join_ref = join_ref
            with self._cv:
                script = self._joins.pop(0) if self._joins else {"ok": {}}
            asyncio.ensure_future(self._answer_join(conn, ref, script))
        elif event in ("res_start", "res_chunk", "res_end", "res_error"):
            rid = str(payload.get("rid"))
            with self._cv:
                resp = self.responses.setdefault(rid, Response())
                if event == "res_start":
                    resp.status = payload.get("status")
                    resp.headers = payload.get("headers")
                elif event == "res_chunk":
                    resp.chunks[payload["seq"]] = base64.b64decode(payload["data_b64"])
                elif event == "res_end":
                    resp.ended = True
                    resp.finished_at = time.perf_counter()
                    resp.done.set()
                else:
                    resp.error = payload.get("reason")
                    resp.finished_at = time.perf_counter()
                    resp.done.set()
                self._cv.notify_all()
            if event == "res_chunk" and self.ack_policy:
                for rid, seq in self.ack_policy(payload["rid"], payload["seq"]):
                    await conn.ws.send(json.dumps([conn.join_ref, None, conn.topic, "ack", {"rid": rid, "seq": seq}]))
            elif event == "res_chunk" and self.auto_ack:
                await conn.ws.send(json.dumps([conn.join_ref, None, conn.topic, "ack",
                                               {"rid": payload["rid"], "seq": payload["seq"]}]))

    async def _answer_join(self, conn, ref, script):
        if script.get("delay"):
            await asyncio.sleep(script["delay"])
        if script.get("none"):
            return
        if "refuse" in script:
            response = {} if script["refuse"] is None else {"reason": script["refuse"]}
            reply = {"status": "error", "response": response}
        else:
            reply = {"status": "ok", "response": script.get("ok") or {}}
        try:
            await conn.ws.send(json.dumps([conn.join_ref, ref, conn.topic, "phx_reply", reply]))
        except websockets.ConnectionClosed:
            return
        if reply["status"] == "ok":
            with self._cv:
                conn.joined = True
                self._cv.notify_all()

    # --- the public HTTP front ----------------------------------------------

    def _start_public_front(self):
        relay = self
        counter = iter(range(1, 1 << 62))

        class Front(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _relay(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                split = urlsplit(self.path)
                headers = [(k.lower(), v) for k, v in self.headers.items()]
                conn = relay.wait_for(lambda r: next((c for c in reversed(r._conns) if c.joined), None), 10)
                resp = relay.start_request(f"p{next(counter)}", self.command, split.path, split.query,
                                           headers, body, conn)
                if not resp.done.wait(130):
                    resp.error = "relay_timeout"
                if resp.error or resp.status is None:
                    data = (resp.error or "no answer").encode()
                    self.send_response(502)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                data = resp.body
                self.send_response(resp.status)
                for name, value in resp.headers:
                    if name not in ("content-length", "transfer-encoding", "connection"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _relay

        self._public = ThreadingHTTPServer(("127.0.0.1", 0), Front)
        self._public.daemon_threads = True
        self.public_port = self._public.server_address[1]
        threading.Thread(target=self._public.serve_forever, daemon=True).start()


def main():
    """Program mode: control lines in (JSON objects with "op"), one JSON line
    out per handshake, connection, frame and close."""
    relay = FakeRelay(public_front=True)
    out_lock = threading.Lock()

    def report(event):
        with out_lock:
            sys.stdout.write(json.dumps(event) + "\n")
            sys.stdout.flush()

    relay.on_event = report
    relay.start()
    report_line = f"LISTENING {relay.port} {relay.public_port}"
    with out_lock:
        print(report_line, flush=True)
    ops = {
        "script_joins": lambda c: relay.script_joins(*c["scripts"]),
        "refuse_handshakes": lambda c: relay.refuse_handshakes(*c["statuses"]),
        "push": lambda c: relay.push(c["event"], c.get("payload"), c.get("topic"), c.get("ref")),
        "send_text": lambda c: relay.send_text(c["text"]),
        "close_socket": lambda c: relay.close_socket(),
        "drop_tcp": lambda c: relay.drop_tcp(),
    }
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            command = json.loads(line)
            try:
                ops[command["op"]](command)
            except Exception as e:  # a command on a gone connection: reported, not fatal
                report({"kind": "error", "op": command.get("op"), "error": str(e)})
    finally:
        relay.stop()


if __name__ == "__main__":
    main()
