#!/usr/bin/python3
"""send_http_request through zolvet-host against the curl command line, on a
local nginx, side by side in one run:

  (a) 2,000 sequential GETs of a 1 KiB body over plain HTTP: zolvet-host
      answers each call before the next is sent (a fresh connection per
      call, as the program does); curl fetches the same URLs in one process
      with `-H 'Connection: close'`, so it opens a connection per URL too.
  (b) 500 sequential GETs of a 1 KiB body over HTTPS with verification on:
      the server's certificate is signed by a test authority that the request
      names as its extra trusted root; curl gets it with `--cacert`.
  (c) 1,000 GETs in flight at once: zolvet-host gets all calls before it
      answers the first; `curl --parallel --parallel-max 1000` with its own
      defaults (it may keep a connection for a later URL). Requests per second are compared; the host's thread count
      is sampled while the calls are in flight.
  (d) a 256 MiB body: spooled to the account's spool folder by zolvet-host,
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


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def issue_cert(folder: Path, stem: str, name: str):
    """A key and a certificate for `name` (an address or a host name), signed
    by the authority make_certs left in folder: <stem>.pem and <stem>.key."""
    key, csr, cert, ext = (folder / f"{stem}.{x}" for x in ("key", "csr", "pem", "cnf"))
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
            "-subj", f"/CN={name}")
    kind = "IP" if name.replace(".", "").isdigit() else "DNS"
    ext.write_text(f"subjectAltName={kind}:{name}\n")
    openssl("x509", "-req", "-in", csr, "-CA", folder / "ca.pem", "-CAkey", folder / "ca.key", "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    return str(cert), str(key)


def make_certs(folder: Path, name="127.0.0.1"):
    """A test authority and a certificate for `name` signed by it."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            folder / "ca.key", "-out", folder / "ca.pem", "-days", "2", "-subj", "/CN=Zolvet Bench CA",
            "-addext", "basicConstraints=critical,CA:TRUE")
    cert, key = issue_cert(folder, "server", name)
    return str(folder / "ca.pem"), cert, key


def start_nginx(folder: Path, big_mib: int):
    root = folder / "www"
    root.mkdir()
    ca, cert, key = make_certs(folder)
    (root / "one-k.txt").write_bytes(b"k" * 1024)
    with open(root / "big.bin", "wb") as f:
        block = os.urandom(1024 * 1024)
        for _ in range(big_mib):
            f.write(block)
    port, tls_port = free_port(), free_port()
    conf = folder / "nginx.conf"
    conf.write_text(f"""
daemon off; master_process off; worker_processes 1;
error_log {folder}/error.log warn; pid {folder}/nginx.pid;
events {{ worker_connections 4096; }}
http {{
    access_log off; sendfile on; keepalive_requests 100000;
    client_body_temp_path {folder}/body; proxy_temp_path {folder}/proxy; fastcgi_temp_path {folder}/fcgi;
    uwsgi_temp_path {folder}/uwsgi; scgi_temp_path {folder}/scgi;
    default_type application/octet-stream;
    server {{ listen 127.0.0.1:{port} backlog=4096; root {root}; }}
    server {{ listen 127.0.0.1:{tls_port} ssl backlog=4096; root {root};
             ssl_certificate {cert}; ssl_certificate_key {key}; }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(folder), "-c", str(conf), "-e", str(folder / "error.log")])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            socket.create_connection(("127.0.0.1", tls_port), 0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    return proc, f"http://127.0.0.1:{port}", f"https://127.0.0.1:{tls_port}", ca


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

    def call_many(self, cmd, args_list, on_sent=None):
        """Sends every call before reading any answer; answers them in any order."""
        first = self.next + 1
        for args in args_list:
            self.next += 1
            self.p.stdin.write((json.dumps({"id": self.next, "cmd": cmd, "args": args}) + "\n").encode())
        self.p.stdin.flush()
        if on_sent:
            on_sent()
        answers = {}
        while len(answers) < len(args_list):
            msg = json.loads(self.p.stdout.readline())
            if "id" in msg and msg["id"] >= first:
                if "err" in msg:
                    raise RuntimeError(msg["err"])
                answers[msg["id"]] = msg["ok"]
        return [answers[i] for i in range(first, self.next + 1)]

    def threads(self):
        return len(os.listdir(f"/proc/{self.p.pid}/task"))

    def peak_rss_mib(self):
        for line in Path(f"/proc/{self.p.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
        return float("nan")

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def get(url, **fields):
    return {"request": {"method": "GET", "url": url, "headers": {}, **fields}}


def curl_config(urls, folder):
    cfg = Path(folder) / "urls.curlrc"
    cfg.write_text("".join(f'url = "{u}"\noutput = "/dev/null"\n' for u in urls))
    return str(cfg)


def bench_sequential(host_bin, base, n, ca=None):
    urls = [f"{base}/one-k.txt?i={i}" for i in range(n)]
    extra = {"tls": {"ca_certs": [ca], "client_certs": [], "verify_ssl": True}} if ca else {}
    with tempfile.TemporaryDirectory() as home:
        host = HostProcess(host_bin, home)
        host.call("send_http_request", get(urls[0], **extra))  # warm-up
        start = time.perf_counter()
        for url in urls:
            r = host.call("send_http_request", get(url, **extra))
            assert r["size"] == 1024
        ours = time.perf_counter() - start
        host.close()
        cafile = ["--cacert", ca] if ca else []
        cfg = curl_config(urls, home)
        start = time.perf_counter()
        subprocess.run(["curl", "-sS", "--noproxy", "*", "-H", "Connection: close", *cafile, "-K", cfg], check=True)
        theirs = time.perf_counter() - start
    return ours, theirs


def bench_parallel(host_bin, base, n):
    urls = [f"{base}/one-k.txt?p={i}" for i in range(n)]
    with tempfile.TemporaryDirectory() as home:
        host = HostProcess(host_bin, home)
        host.call("send_http_request", get(urls[0]))  # warm-up
        threads = []
        start = time.perf_counter()
        answers = host.call_many("send_http_request", [get(u) for u in urls],
                                 on_sent=lambda: threads.append(host.threads()))
        ours = time.perf_counter() - start
        assert all(a["size"] == 1024 for a in answers)
        threads.append(host.threads())
        host.close()
        cfg = curl_config(urls, home)
        start = time.perf_counter()
        subprocess.run(["curl", "-sS", "--no-progress-meter", "--noproxy", "*", "--parallel",
                        "--parallel-max", str(n), "-K", cfg], check=True)
        theirs = time.perf_counter() - start
    return n / ours, n / theirs, max(threads)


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


def median_pair(runs, i=0, j=1):
    return statistics.median(r[i] for r in runs), statistics.median(r[j] for r in runs)


def main():
    host_bin = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 256
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    folder = Path(tempfile.mkdtemp(prefix="zolvet-http-bench-"))
    nginx, base, tls_base, ca = start_nginx(folder, mib)
    try:
        runs = [bench_sequential(host_bin, base, n) for _ in range(rounds)]
        ours, theirs = median_pair(runs)
        print(f"(a) {n} sequential GETs of 1 KiB, median of {rounds}: zolvet-host {ours:.3f} s, curl {theirs:.3f} s, "
              f"ratio {ours / theirs:.2f}x curl's wall time", flush=True)
        tls_n = max(1, n // 4)
        runs = [bench_sequential(host_bin, tls_base, tls_n, ca) for _ in range(rounds)]
        ours, theirs = median_pair(runs)
        print(f"(b) {tls_n} sequential HTTPS GETs of 1 KiB (extra trusted root), median of {rounds}: "
              f"zolvet-host {ours:.3f} s, curl {theirs:.3f} s, ratio {ours / theirs:.2f}x curl's wall time",
              flush=True)
        par_n = max(1, n // 2)
        runs = [bench_parallel(host_bin, base, par_n) for _ in range(rounds)]
        ours, theirs = median_pair(runs)
        threads = max(r[2] for r in runs)
        print(f"(c) {par_n} GETs in flight at once, median of {rounds}: zolvet-host {ours:.0f} req/s, "
              f"curl --parallel {theirs:.0f} req/s, ratio {ours / theirs:.2f}x; "
              f"host threads at most {threads}", flush=True)
        if mib == 0:
            return
        runs = [bench_big(host_bin, base, mib) for _ in range(rounds)]
        ours, theirs = median_pair(runs)
        rss = max(r[2] for r in runs)
        print(f"(d) {mib} MiB body, median of {rounds}: zolvet-host spooled at {mib / ours:.0f} MiB/s, "
              f"curl -o at {mib / theirs:.0f} MiB/s, {theirs / ours * 100:.0f}% of curl's throughput; "
              f"host peak RSS at most {rss:.0f} MiB")
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
