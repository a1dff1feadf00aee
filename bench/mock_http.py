#!/usr/bin/python3
"""The mock server's request rate against nginx, side by side in one run.

Both serve the same small JSON body on 127.0.0.1: the mock from a route of
a dataset started through zolvet-host, nginx-light (one worker, access_log
off) from a static file. wrk drives each with -t4 -c10 and -t4 -c100 for
`seconds`, alternating over `rounds`; medians are reported, since the
machine's load moves single runs a lot. Also reported: the rate of a route
whose body is generated from a schema, and how long mock_stop takes while
wrk -c100 is running.

When `npm ci --prefix bench/mock_peers` has installed them from the lock
file, json-server (which pretty-prints it, 98 bytes) and mockoon-cli serve the
same object and are measured too.
Run as root, everything runs inside a fresh network namespace with only the
loopback interface (`unshare -n`), so no peer reaches the network.

usage: bench/mock_http.py <path to zolvet-host, Release build> [seconds=10] [rounds=3]
"""
import json
import os
import re
import shutil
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


PEERS = Path(__file__).resolve().parent / "mock_peers" / "node_modules" / ".bin"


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
daemon off; worker_processes auto; {"user root;" if os.geteuid() == 0 else ""}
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


def start_json_server(folder: Path):
    db = folder / "db.json"
    db.write_text(json.dumps({"baseline": json.loads(BODY)}))
    port = free_port()
    proc = subprocess.Popen([str(PEERS / "json-server"), "--host", "127.0.0.1", "--port", str(port), "--quiet", str(db)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc, f"http://127.0.0.1:{port}/baseline"


def start_mockoon(folder: Path):
    port = free_port()
    route_id, response_id = "b0000000-0000-4000-8000-000000000002", "b0000000-0000-4000-8000-000000000003"
    env = {
        "uuid": "b0000000-0000-4000-8000-000000000001", "lastMigration": 32, "name": "bench", "endpointPrefix": "",
        "latency": 0, "port": port, "hostname": "127.0.0.1", "folders": [],
        "routes": [{"uuid": route_id, "type": "http", "documentation": "", "method": "get", "endpoint": "baseline",
                    "responses": [{"uuid": response_id, "body": BODY, "latency": 0, "statusCode": 200, "label": "",
                                   "headers": [{"key": "Content-Type", "value": "application/json"}],
                                   "bodyType": "INLINE", "filePath": "", "databucketID": "", "sendFileAsBody": False,
                                   "rules": [], "rulesOperator": "OR", "disableTemplating": True,
                                   "fallbackTo404": False, "default": True, "crudKey": "id", "callbacks": []}],
                    "responseMode": None, "streamingMode": None, "streamingInterval": 0}],
        "rootChildren": [{"type": "route", "uuid": route_id}], "proxyMode": False, "proxyHost": "",
        "proxyRemovePrefix": False,
        "tlsOptions": {"enabled": False, "type": "CERT", "pfxPath": "", "certPath": "", "keyPath": "", "caPath": "",
                       "passphrase": ""},
        "cors": True, "headers": [], "proxyReqHeaders": [], "proxyResHeaders": [], "data": [], "callbacks": []}
    data = folder / "mockoon.json"
    data.write_text(json.dumps(env))
    proc = subprocess.Popen([str(PEERS / "mockoon-cli"), "start", "--data", str(data), "--port", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=str(folder)))
    wait_port(port)
    return proc, f"http://127.0.0.1:{port}/baseline"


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


def in_private_netns():
    """Re-runs this script inside a network namespace with only loopback up."""
    if os.environ.get("ZOLVET_BENCH_NETNS") or os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    env = dict(os.environ, ZOLVET_BENCH_NETNS="1")
    script = 'ip link set lo up && exec "$0" "$@"'
    sys.exit(subprocess.call(["unshare", "-n", "--", "sh", "-c", script, sys.executable, *sys.argv], env=env))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    in_private_netns()
    binary = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with tempfile.TemporaryDirectory() as tmp:
        (Path(tmp) / "nginx").mkdir()
        nginx, nginx_url = start_nginx(Path(tmp) / "nginx")
        host = Host(binary, tmp + "/home")
        peers = []
        try:
            dataset = {"routes": [
                {"collectionId": "bench", "method": "GET", "path": "/baseline",
                 "examples": [{"id": "e", "body": BODY}]},
                {"collectionId": "bench", "method": "GET", "path": "/user",
                 "examples": [{"id": "s", "sourceType": "schema", "schemaId": "user"}]}],
                "schemas": {"items": [SCHEMA]}}
            port = host.call("mock_start", {"dataset": dataset, "preferredPort": 0})["port"]
            mock_url = f"http://127.0.0.1:{port}/mock/bench/baseline"
            targets = [("mock", mock_url), ("nginx", nginx_url)]
            if (PEERS / "json-server").exists() and (PEERS / "mockoon-cli").exists():
                for name, start in (("json-server", start_json_server), ("mockoon-cli", start_mockoon)):
                    folder = Path(tmp) / name
                    folder.mkdir()
                    proc, url = start(folder)
                    peers.append(proc)
                    targets.append((name, url))
            results = {}
            for _ in range(rounds):
                for name, url in targets:
                    for c in (10, 100):
                        rate, errors, non2xx = wrk(url, c, seconds)
                        results.setdefault((name, c), []).append(rate)
                        if errors != "none" or non2xx:
                            print(f"  {name} -c{c}: socket errors {errors}, non-2xx {non2xx}")
            print(f"{len(BODY)}-byte body, wrk -t4, {seconds}s x {rounds} rounds (median requests/s):")
            for c in (10, 100):
                mock = statistics.median(results[("mock", c)])
                line = f"  -c{c:<4} mock {mock:>9.0f}"
                for name, _ in targets[1:]:
                    other = statistics.median(results[(name, c)])
                    line += f"   {name} {other:>9.0f} ({mock / other:.2f}x)"
                print(line)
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
            for proc in [nginx, *peers]:
                proc.terminate()
                proc.wait(10)


if __name__ == "__main__":
    main()
