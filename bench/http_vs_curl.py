#!/usr/bin/python3
"""send_http_request through zolvet-host against the curl command line, on a
local nginx, side by side in one run:

  (a) 2,000 sequential GETs of a 1 KiB body: zolvet-host answers each call
      before the next is sent (a fresh client per call, as the program
      does); curl fetches the same 2,000 URLs in one process.
  (b) a 256 MiB body: spooled to the account's spool folder by zolvet-host,
      written with `curl -o`; the host's peak memory is reported too.

Each side runs `rounds` times, alternating, and the medians are compared:
the machine's load moves single runs a lot.

usage: bench/http_vs_curl.py <path to zolvet-host, Release build> [requests] [MiB] [rounds]
"""
import statistics
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(folder: Path, big_mib: int):
    root = folder / "www"
    root.mkdir()
    (root / "one-k.txt").write_bytes(b"k" * 1024)
    with open(root / "big.bin", "wb") as f:
        block = os.urandom(1024 * 1024)
        for _ in range(big_mib):
            f.write(block)
    port = free_port()
    conf = folder / "nginx.conf"
    conf.write_text(f"""
daemon off; master_process off; worker_processes 1;
error_log {folder}/error.log warn; pid {folder}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
    access_log off; sendfile on; keepalive_requests 100000;
    client_body_temp_path {folder}/body; proxy_temp_path {folder}/proxy; fastcgi_temp_path {folder}/fcgi;
    uwsgi_temp_path {folder}/uwsgi; scgi_temp_path {folder}/scgi;
    default_type application/octet-stream;
    server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(folder), "-c", str(conf), "-e", str(folder / "error.log")])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    return proc, f"http://127.0.0.1:{port}"


class HostProcess:
    def __init__(self, binary, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CONFIG_HOME=home + "/c",
                   XDG_CACHE_HOME=home + "/k")
        for k in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env.pop(k, None)
        # Buffered pipes: an unbuffered readline costs one system call per byte.
        self.p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.next = 0

    def call(self, cmd, args):
        self.next += 1
        self.p.stdin.write((json.dumps({"id": self.next, "cmd": cmd, "args": args}) + "\n").encode())
        self.p.stdin.flush()
        while True:
            msg = json.loads(self.p.stdout.readline())
            if msg.get("id") == self.next:
                if "err" in msg:
                    raise RuntimeError(msg["err"])
                return msg["ok"]

    def peak_rss_mib(self):
        for line in Path(f"/proc/{self.p.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
        return float("nan")

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def bench_small(host_bin, base, n):
    urls = [f"{base}/one-k.txt?i={i}" for i in range(n)]
    with tempfile.TemporaryDirectory() as home:
        host = HostProcess(host_bin, home)
        host.call("send_http_request", {"request": {"method": "GET", "url": urls[0], "headers": {}}})  # warm-up
        start = time.perf_counter()
        for url in urls:
            r = host.call("send_http_request", {"request": {"method": "GET", "url": url, "headers": {}}})
            assert r["size"] == 1024
        ours = time.perf_counter() - start
        host.close()
    with tempfile.NamedTemporaryFile("w", suffix=".curlrc") as cfg:
        for url in urls:
            cfg.write(f'url = "{url}"\noutput = "/dev/null"\n')
        cfg.flush()
        start = time.perf_counter()
        subprocess.run(["curl", "-sS", "--noproxy", "*", "-K", cfg.name], check=True)
        theirs = time.perf_counter() - start
    return ours, theirs


def bench_big(host_bin, base, mib):
    url = f"{base}/big.bin"
    size = mib * 1024 * 1024
    with tempfile.TemporaryDirectory() as home:
        host = HostProcess(host_bin, home)
        start = time.perf_counter()
        r = host.call("send_http_request", {"request": {"method": "GET", "url": url, "headers": {}}})
        ours = time.perf_counter() - start
        assert r["size"] == size and r["temp_file"] and os.path.getsize(r["temp_file"]) == size
        rss = host.peak_rss_mib()
        host.close()
    with tempfile.TemporaryDirectory() as out:
        start = time.perf_counter()
        subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", f"{out}/big.bin", url], check=True)
        theirs = time.perf_counter() - start
    return ours, theirs, rss


def main():
    host_bin = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 256
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    folder = Path(tempfile.mkdtemp(prefix="zolvet-http-bench-"))
    nginx, base = start_nginx(folder, mib)
    try:
        runs = [bench_small(host_bin, base, n) for _ in range(rounds)]
        ours = statistics.median(r[0] for r in runs)
        theirs = statistics.median(r[1] for r in runs)
        print(f"(a) {n} sequential GETs of 1 KiB, median of {rounds}: zolvet-host {ours:.3f} s, curl {theirs:.3f} s, "
              f"ratio {ours / theirs:.2f}x curl's wall time")
        if mib == 0:
            return
        runs = [bench_big(host_bin, base, mib) for _ in range(rounds)]
        ours = statistics.median(r[0] for r in runs)
        theirs = statistics.median(r[1] for r in runs)
        rss = max(r[2] for r in runs)
        print(f"(b) {mib} MiB body, median of {rounds}: zolvet-host spooled at {mib / ours:.0f} MiB/s, "
              f"curl -o at {mib / theirs:.0f} MiB/s, {theirs / ours * 100:.0f}% of curl's throughput; "
              f"host peak RSS at most {rss:.0f} MiB")
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
