#!/usr/bin/python3
"""Requests relayed through a tunnel of zolvet-host to nginx, driven by
tests/support/fake_relay.py (acknowledging every chunk at once).

(a) `count` sequential GETs of a 1 KiB file, each timed at the relay from
its "req_start" to the "res_end"; beside them, measured by this process in
the same run, what cannot be avoided: one WebSocket round trip to a
python3-websockets echo peer plus the same GET sent directly to nginx
(goal: median at most 1.5x their sum).

(b) A 256 MiB response through the tunnel: MB/s and the host's peak
resident memory before and after (goal: flat).

usage: bench/tunnel_relay.py <path to zolvet-host, Release build> [count]
"""
import asyncio
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
from fake_relay import FakeRelay  # noqa: E402

import websockets  # noqa: E402

NGINX = """
worker_processes 1;
daemon off;
error_log {prefix}/error.log warn;
pid {prefix}/nginx.pid;
events {{ worker_connections 512; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nginx did not start")


class Host:
    def __init__(self, binary, home):
        env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"),
                   XDG_CONFIG_HOME=str(home / "config"), XDG_CACHE_HOME=str(home / "cache"))
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.next_id = 1
        self.connected = threading.Event()
        self.answers = {}
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = json.loads(raw)
            if line.get("event") == "tunnel-status" and line["payload"]["state"] == "connected":
                self.connected.set()
            if "id" in line:
                with self.cv:
                    self.answers[line["id"]] = line
                    self.cv.notify_all()

    def call(self, cmd, args):
        with self.cv:
            call_id = self.next_id
            self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args}).encode() + b"\n")
        self.proc.stdin.flush()
        with self.cv:
            self.cv.wait_for(lambda: call_id in self.answers, 30)
            return self.answers.pop(call_id)

    def peak_rss_mib(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
        return float("nan")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def websocket_round_trips(count):
    async def run():
        async def echo(ws, path=None):
            async for m in ws:
                await ws.send(m)
        async with websockets.serve(echo, "127.0.0.1", 0, compression=None) as server:
            port = server.sockets[0].getsockname()[1]
            async with websockets.connect(f"ws://127.0.0.1:{port}", compression=None) as ws:
                times = []
                for i in range(count):
                    start = time.perf_counter()
                    await ws.send("x" * 200)
                    await ws.recv()
                    times.append(time.perf_counter() - start)
                return times
    return asyncio.run(run())


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        os.chmod(tmp, 0o755)  # nginx's workers run as another user
        root = tmp / "www"
        root.mkdir()
        (root / "one-k.txt").write_bytes(b"k" * 1024)
        with open(root / "big.bin", "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(256):
                f.write(block)
        port = free_port()
        (tmp / "nginx.conf").write_text(NGINX.format(prefix=tmp, root=root, port=port))
        nginx = subprocess.Popen(["nginx", "-p", str(tmp), "-c", str(tmp / "nginx.conf"), "-e", str(tmp / "error.log")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(port)
            with FakeRelay() as relay:
                host = Host(binary, tmp / "home")
                host.call("sync_set_auth", {"token": "tok", "baseUrl": "http://127.0.0.1:9", "clientId": "dev1",
                                            "userId": "u1"})
                host.call("tunnel_open", {"runId": "r", "port": port, "tunnelId": "bench", "socketUrl": relay.url})
                host.connected.wait(30)
                conn = relay.wait_joined(1)

                def relayed(rid, path):
                    # Timed inside the relay's event loop: from sending
                    # "req_start" to receiving "res_end".
                    resp = relay.start_request(rid, path=path, conn=conn)
                    resp.done.wait(600)
                    return resp.finished_at - resp.sent_at, resp

                for i in range(100):
                    relayed(f"w{i}", "/one-k.txt")
                tunnel = []
                for i in range(count):
                    elapsed, resp = relayed(f"g{i}", "/one-k.txt")
                    assert resp.status == 200 and len(resp.body) == 1024, (resp.status, len(resp.body), resp.error, resp.ended, resp.headers)
                    tunnel.append(elapsed)

                direct = []
                client = http.client.HTTPConnection("127.0.0.1", port)
                for i in range(count + 100):
                    start = time.perf_counter()
                    client.request("GET", "/one-k.txt")
                    body = client.getresponse().read()
                    if i >= 100:
                        direct.append(time.perf_counter() - start)
                    assert len(body) == 1024
                client.close()
                ws = websocket_round_trips(count + 100)[100:]

                floor = statistics.median(ws) + statistics.median(direct)
                med = statistics.median(tunnel)
                print(f"(a) {count} sequential 1 KiB GETs, median:")
                print(f"    through the tunnel      {med * 1000:.3f} ms")
                print(f"    WebSocket round trip    {statistics.median(ws) * 1000:.3f} ms")
                print(f"    direct GET to nginx     {statistics.median(direct) * 1000:.3f} ms")
                print(f"    ratio                   {med / floor:.2f}x their sum (goal at most 1.5x)")

                rss_before = host.peak_rss_mib()
                elapsed, resp = relayed("big", "/big.bin")
                assert resp.status == 200 and len(resp.body) == 256 << 20, (resp.status, resp.error)
                print(f"(b) 256 MiB response: {256 / elapsed:.1f} MiB/s; host peak RSS "
                      f"{rss_before:.0f} MiB before, {host.peak_rss_mib():.0f} MiB after")
                host.close()
        finally:
            nginx.terminate()
            nginx.wait(10)


if __name__ == "__main__":
    main()
