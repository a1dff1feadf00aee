#!/usr/bin/python3
"""oauth_client_credentials through zolvet-host against the curl command line,
on a local nginx answering a fixed token JSON, side by side:

  (a) 1,000 sequential token requests: zolvet-host answers each call before
      the next is sent; curl posts the same form 1,000 times in one process
      (a config file of url/data entries joined by `next`), a connection per
      request like the program.
  (b) the time from a browser's request to the redirect listener until
      oauth_await_callback answers, median of 200 sign-ins.

Each side of (a) runs `rounds` times, alternating; medians are compared.

usage: bench/oauth_vs_curl.py <path to zolvet-host, Release build> [requests] [rounds]
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from http_vs_curl import HostProcess, free_port  # noqa: E402

TOKEN = '{"access_token":"tok","token_type":"Bearer","expires_in":3600}'
FORM = "grant_type=client_credentials&client_id=bench&client_secret=s3cret&scope=read"


def start_nginx(folder: Path):
    port = free_port()
    conf = folder / "nginx.conf"
    conf.write_text(f"""
daemon off;
master_process off;
worker_processes 1;
error_log {folder}/error.log warn;
pid {folder}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {folder}/body;
    server {{
        listen 127.0.0.1:{port};
        location = /token {{ default_type application/json; return 200 '{TOKEN}'; }}
    }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(folder), "-c", str(conf), "-e", str(folder / "error.log")])
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, f"http://127.0.0.1:{port}/token"
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nginx did not start")


def run_host(host_bin, url, n):
    with tempfile.TemporaryDirectory() as home:
        host = HostProcess(host_bin, home)
        args = {"request": {"token_url": url, "client_id": "bench", "client_secret": "s3cret", "scope": "read"}}
        host.call("oauth_client_credentials", args)  # warm-up
        start = time.perf_counter()
        for _ in range(n):
            host.call("oauth_client_credentials", args)
        took = time.perf_counter() - start
        host.close()
        return took


def run_curl(url, n, folder):
    cfg = Path(folder) / "token.curlrc"
    entry = (f'url = "{url}"\ndata = "{FORM}"\noutput = "/dev/null"\n'
             'header = "Content-Type: application/x-www-form-urlencoded"\nheader = "Connection: close"\n')
    cfg.write_text("next\n".join([entry] * n))
    start = time.perf_counter()
    subprocess.run(["curl", "-s", "-K", str(cfg)], check=True)
    return time.perf_counter() - start


def sign_in_latencies(host_bin, count):
    out = []
    with tempfile.TemporaryDirectory() as home:
        host = HostProcess(host_bin, home)
        for i in range(count):
            port = host.call("oauth_bind_callback", {"expectedState": f"s{i}"})
            host.next += 1
            waiting = host.next
            host.p.stdin.write((json.dumps({"id": waiting, "cmd": "oauth_await_callback", "args": {}}) + "\n").encode())
            host.p.stdin.flush()
            with socket.create_connection(("127.0.0.1", port)) as s:
                start = time.perf_counter()
                s.sendall(f"GET /callback?code=c&state=s{i} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                while True:
                    msg = json.loads(host.p.stdout.readline())
                    if msg.get("id") == waiting:
                        out.append(time.perf_counter() - start)
                        assert msg["ok"]["code"] == "c"
                        break
        host.close()
    return out


def main():
    host_bin = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    for k in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        os.environ.pop(k, None)
    with tempfile.TemporaryDirectory() as folder:
        proc, url = start_nginx(Path(folder))
        try:
            ours, theirs = [], []
            for _ in range(rounds):
                ours.append(run_host(host_bin, url, n))
                theirs.append(run_curl(url, n, folder))
            a, b = statistics.median(ours), statistics.median(theirs)
            print(f"(a) {n} sequential oauth_client_credentials, median of {rounds}: zolvet-host {a:.3f} s, "
                  f"curl {b:.3f} s, ratio {a / b:.2f}x curl's wall time (goal: within 1.5x)")
            lat = sign_in_latencies(host_bin, 200)
            print(f"(b) browser request to await answer, median of {len(lat)}: {statistics.median(lat) * 1000:.2f} ms")
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
