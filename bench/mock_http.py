#!/usr/bin/python3
"""The mock server's request rate against nginx, side by side in one run.

Both serve the same 66-byte JSON body on 127.0.0.1: the mock from a route of
a dataset started through zolvet-host, nginx-light (one worker, access_log
off) from a static file. wrk drives each with -t4 -c10 and -t4 -c100 for
`seconds`, alternating over `rounds`; medians are reported, since the
machine's load moves single runs a lot. Also reported: the rate of a route
whose body is generated from a schema, and how long mock_stop takes while
wrk -c100 is running.

usage: bench/mock_http.py <path to zolvet-host, Release build> [seconds=10] [rounds=3]
"""
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

BODY = '{"id":1,"name":"baseline","ok":true,"tags":["a","b"],"count":42}'
SCHEMA = {"id": "user", "nodes": [
    {"name": "id", "type": "integer"}, {"name": "name"}, {"name": "email"}, {"name": "active", "type": "boolean"},
    {"name": "tags", "type": "array", "children": [{"type": "string", "value": "{{randomWord}}"}]}]}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"port {port} not listening")


def start_nginx(folder: Path):
    root = folder / "www"
    root.mkdir()
    (root / "baseline.json").write_text(BODY)
    port = free_port()
    conf = folder / "nginx.conf"
    conf.write_text(f"""
daemon off; master_process off; worker_processes 1;
error_log {folder}/error.log warn; pid {folder}/nginx.pid;
events {{ worker_connections 4096; }}
http {{
    access_log off; keepalive_requests 1000000;
    client_body_temp_path {folder}/body; proxy_temp_path {folder}/proxy; fastcgi_temp_path {folder}/fcgi;
    uwsgi_temp_path {folder}/uwsgi; scgi_temp_path {folder}/scgi;
    types {{ application/json json; }}
    server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(folder), "-c", str(conf), "-e", str(folder / "error.log")])
    wait_port(port)
    return proc, f"http://127.0.0.1:{port}/baseline.json"


class Host:
    def __init__(self, binary, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CONFIG_HOME=home + "/c",
                   XDG_CACHE_HOME=home + "/k")
        self.p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.next = 0

    def call(self, cmd, args=None):
        self.next += 1
        self.p.stdin.write((json.dumps({"id": self.next, "cmd": cmd, "args": args or {}}) + "\n").encode())
        self.p.stdin.flush()
        while True:
            msg = json.loads(self.p.stdout.readline())
            if msg.get("id") == self.next:
                if "err" in msg:
                    raise RuntimeError(msg["err"])
                return msg["ok"]

    def close(self):
        self.p.stdin.close()
        self.p.wait(30)


def wrk(url, connections, seconds):
    out = subprocess.run(["wrk", "-t4", f"-c{connections}", f"-d{seconds}s", url],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rate, (errors.group(1) if errors else "none"), int(non2xx.group(1)) if non2xx else 0


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with tempfile.TemporaryDirectory() as tmp:
        (Path(tmp) / "nginx").mkdir()
        nginx, nginx_url = start_nginx(Path(tmp) / "nginx")
        host = Host(binary, tmp + "/home")
        try:
            dataset = {"routes": [
                {"collectionId": "bench", "method": "GET", "path": "/baseline",
                 "examples": [{"id": "e", "body": BODY}]},
                {"collectionId": "bench", "method": "GET", "path": "/user",
                 "examples": [{"id": "s", "sourceType": "schema", "schemaId": "user"}]}],
                "schemas": {"items": [SCHEMA]}}
            port = host.call("mock_start", {"dataset": dataset, "preferredPort": 0})["port"]
            mock_url = f"http://127.0.0.1:{port}/mock/bench/baseline"
            results = {}
            for _ in range(rounds):
                for name, url in (("mock", mock_url), ("nginx", nginx_url)):
                    for c in (10, 100):
                        rate, errors, non2xx = wrk(url, c, seconds)
                        results.setdefault((name, c), []).append(rate)
                        if errors != "none" or non2xx:
                            print(f"  {name} -c{c}: socket errors {errors}, non-2xx {non2xx}")
            print(f"66-byte body, wrk -t4, {seconds}s x {rounds} rounds (median requests/s):")
            for c in (10, 100):
                mock = statistics.median(results[("mock", c)])
                ngx = statistics.median(results[("nginx", c)])
                print(f"  -c{c:<4} mock {mock:>10.0f}   nginx (1 worker) {ngx:>10.0f}   ratio {mock / ngx:.2f}x")
            for c in (10, 100):
                rate, errors, _ = wrk(f"http://127.0.0.1:{port}/mock/bench/user", c, seconds)
                print(f"  schema body -c{c}: {rate:.0f} requests/s (socket errors: {errors})")

            # mock_stop while wrk -c100 keeps the server busy.
            load = threading.Thread(target=lambda: subprocess.run(
                ["wrk", "-t4", "-c100", f"-d{max(seconds, 4)}s", mock_url], capture_output=True))
            load.start()
            time.sleep(2)  # let the load settle before stopping
            started = time.monotonic()
            host.call("mock_stop")
            print(f"  mock_stop under wrk -c100: {(time.monotonic() - started) * 1000:.1f} ms")
            load.join()
        finally:
            host.close()
            nginx.terminate()
            nginx.wait(10)


if __name__ == "__main__":
    main()
