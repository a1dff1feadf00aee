"""Many calls and streams in flight at once: no call waits for another, the
host's thread count stays bounded, and no connection or cookie is shared
between two calls. The deadlines here only catch a hang; the figures are in
bench/http_vs_curl.py."""
import asyncio
import json
import os
import resource
import threading
import time
import urllib.parse

import pytest

from http_fixtures import certs, nginx, request, send  # noqa: F401

WS = "ws-concurrency"


class SlowServer:
    """An HTTP/1.1 server on asyncio, so a thousand waiting clients cost no
    thread: /slow waits until open_gate() and counts its callers; /hold
    sends one event and holds the stream open until release(); /peer answers
    the client's port and Cookie header and sets a cookie. Connections are
    kept alive."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.released = None
        self.gate = None
        self.slow_arrived = 0
        started = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self.thread.start()
        started.wait(10)

    def _run(self, started):
        asyncio.set_event_loop(self.loop)
        self.released = asyncio.Event()
        self.gate = asyncio.Event()
        server = self.loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=4096))
        self.port = server.sockets[0].getsockname()[1]
        self.server = server
        started.set()
        self.loop.run_forever()
        server.close()
        self.loop.run_until_complete(server.wait_closed())

    async def _serve(self, reader, writer):
        port = writer.get_extra_info("peername")[1]
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                target = lines[0].split(" ")[1]
                fields = {}
                for line in lines[1:]:
                    if ":" in line:
                        name, value = line.split(":", 1)
                        fields[name.strip().lower()] = value.strip()
                url = urllib.parse.urlsplit(target)
                query = dict(urllib.parse.parse_qsl(url.query))
                if url.path == "/hold":
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
                                 b"data: open\n\n")
                    await writer.drain()
                    await self.released.wait()
                    writer.write(b"data: bye\n\n")
                    await writer.drain()
                    break
                if url.path == "/slow":
                    self.slow_arrived += 1
                    await self.gate.wait()
                    body, extra = b"slow", b""
                else:
                    body = json.dumps({"port": port, "cookie": fields.get("cookie")}).encode()
                    extra = b"Set-Cookie: seen=1; Path=/\r\n"
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + extra +
                             b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def open_gate(self):
        self.loop.call_soon_threadsafe(self.gate.set)

    def wait_slow_arrivals(self, count, timeout=60):
        deadline = time.monotonic() + timeout
        while self.slow_arrived < count:
            assert time.monotonic() < deadline, f"only {self.slow_arrived} of {count} calls reached the server"
            time.sleep(0.02)

    def release(self):
        self.loop.call_soon_threadsafe(self.released.set)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


@pytest.fixture(scope="module")
def slow():
    # Each waiting call holds a socket on both sides.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    server = SlowServer()
    yield server
    server.close()


def thread_count(host):
    return len(os.listdir(f"/proc/{host.proc.pid}/task"))


def test_a_thousand_slow_calls_wait_together_and_other_calls_still_answer(host, slow):
    host.call("workspace_db_set_pref", {"workspaceId": WS, "key": "k", "value": "v"})
    ids = [host.send("send_http_request", {"request": request(slow.url(f"/slow?i={i}"))})
           for i in range(1000)]
    slow.wait_slow_arrivals(1000)
    threads = [thread_count(host)]
    # While they wait, an unrelated call answers: before any of them has.
    assert host.call("workspace_db_get_pref", {"workspaceId": WS, "key": "k"}, timeout=10) == "v"
    assert not any(host.answered(call_id) for call_id in ids), "the preference waited for the slow calls"
    slow.open_gate()
    answers = []
    for call_id in ids:
        answers.append(host.answer(call_id, timeout=30))
        if len(answers) % 250 == 0:
            threads.append(thread_count(host))
    assert all(a.get("ok", {}).get("data") == "slow" for a in answers), [a for a in answers if "ok" not in a][:3]
    assert max(threads) < 100, threads


def test_each_kind_of_call_answers_once_among_a_thousand_in_flight(host, nginx, certs):
    """One call of each way a call can travel (plain, reading a trusted
    root, streaming, cancelled, timed out, failing before it sends) is sent
    between a thousand calls that wait on the server: each is answered exactly
    once, under its own id, and so is every waiting call once released."""
    server = SlowServer()
    try:
        tls = {"client_certs": [], "ca_certs": [str(certs.ca)], "verify_ssl": True}
        missing_root = {"client_certs": [], "ca_certs": ["/nonexistent/ca.pem"], "verify_ssl": True}
        cases = {
            "plain": request(server.url("/peer")),
            "trusted root": request(f"https://127.0.0.1:{nginx.h2_port}/hello.txt", tls=tls),
            "stream": request(server.url("/hold?i=kept"), stream_id="kept"),
            "cancelled stream": request(server.url("/hold?i=cut"), stream_id="cut"),
            "timed out": request(server.url("/slow?i=late"), timeout_ms=300),
            "bad root": request(f"https://127.0.0.1:{nginx.h2_port}/hello.txt", tls=missing_root),
            "bad url": request("http://[::1/nowhere"),
        }
        slow_ids, case_ids = [], {}
        names = iter(cases)
        for i in range(1000):
            if i % 125 == 0 and (name := next(names, None)):
                case_ids[name] = host.send("send_http_request", {"request": cases[name]})
            slow_ids.append(host.send("send_http_request", {"request": request(server.url(f"/slow?i={i}"))}))
        answers = {name: host.answer(call_id, timeout=60) for name, call_id in case_ids.items()}
        # (the call that times out may give up before it reaches the server)
        server.wait_slow_arrivals(1000)
        assert answers["plain"]["ok"]["status"] == 200
        assert answers["trusted root"]["ok"]["data"] == "hello from nginx\n"
        assert answers["stream"]["ok"]["streaming"] is True
        assert answers["cancelled stream"]["ok"]["streaming"] is True
        assert host.call("http_stream_cancel", {"streamId": "cut"}) is True
        assert answers["timed out"]["err"].endswith("operation timed out")
        assert answers["bad root"]["err"].startswith("TLS configuration error: ")
        assert answers["bad url"]["err"].startswith("builder error for url ")
        assert not any(host.answered(call_id) for call_id in slow_ids)

        server.open_gate()
        server.release()
        slow_answers = [host.answer(call_id, timeout=60) for call_id in slow_ids]
        assert all(a.get("ok", {}).get("data") == "slow" for a in slow_answers), \
            [a for a in slow_answers if "ok" not in a][:3]
        host.wait_event("http-stream-done-kept", timeout=30)
        # A round trip after everything: any late second answer is in by now.
        assert host.call("workspace_db_get_pref", {"workspaceId": WS, "key": "absent"}) is None
        every_id = slow_ids + list(case_ids.values())
        assert {call_id: n for call_id, n in host.answer_counts.items() if call_id in every_id and n != 1} == {}
        assert not host.events("http-stream-done-cut") and not host.events("http-stream-error-cut")
    finally:
        server.close()


def test_five_hundred_open_streams_do_not_hold_up_a_plain_call(host, slow):
    for i in range(500):
        host.send("send_http_request", {"request": request(slow.url(f"/hold?i={i}"), stream_id=f"s{i}")})
    for i in range(500):
        host.wait_event(f"http-stream-chunk-s{i}", timeout=30)
    assert thread_count(host) < 100
    assert send(host, request(slow.url("/peer")), timeout=10)["status"] == 200
    assert host.call("http_stream_cancel", {"streamId": "s7"}) is True
    assert host.call("http_stream_cancel", {"streamId": "s7"}) is False
    slow.release()
    # Every other stream ends with its last chunk and its done event; the
    # cancelled one sends nothing more.
    for i in range(500):
        if i != 7:
            host.wait_event(f"http-stream-done-s{i}", timeout=30)
    # (its first chunk was taken above)
    assert not host.events("http-stream-done-s7") and not host.events("http-stream-chunk-s7")


def test_two_calls_share_no_connection_and_no_cookie(host, slow):
    first = json.loads(send(host, request(slow.url("/peer")))["data"])
    second = json.loads(send(host, request(slow.url("/peer")))["data"])
    assert first["port"] != second["port"]
    assert first["cookie"] is None and second["cookie"] is None
