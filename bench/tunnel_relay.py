#!/usr/bin/python3
"""Requests relayed through a tunnel of zolvet-host to Python's http.server
(HTTP/1.1, files from a folder), driven by tests/support/fake_relay.py,
which acknowledges every chunk at once and times each request inside its
event loop, from sending "req_start" to receiving "res_end". The timed runs
keep chunks as Base64 text (the relay reads `seq` without decoding the
frame); one more run of each kind checks the bodies byte for byte.

(a) A 100 MiB response: relayed MiB/s against `curl` straight to the port
    (goal: no less than a third of curl's throughput).
(b) 1,000 small (1 KiB) sequential GETs: the sum of their relayed times
    against one `curl -K` run of the same 1,000 URLs straight to the port
    (goal: within 1.5x).

Also printed: the host's peak resident memory before and after (a).

With --fast-relay <path to tunnel_fast_relay> (bench/tunnel_fast_relay.cpp,
built with ZOLVET_BENCH), (a) runs against that relay, which takes well over
1 GB/s alone (`tunnel_fast_relay --self 100` prints its bound), twice: the
host and curl both fetching from http.server (the port of the other rows),
then both from nginx (sendfile), which curl alone reads about twice as fast;
the Python relay then still checks the bytes and runs (b). (b) runs once
more against the fast relay and nginx, which bound it far less than the
Python relay and http.server.

usage: bench/tunnel_relay.py [--fast-relay <path>] <path to zolvet-host, Release build> [count] [rounds]
"""
import functools
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
from fake_relay import FakeRelay  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from http_fixtures import NGINX_HTTP_HEAD, run_nginx  # noqa: E402

BIG = 100 << 20


class Files(SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Its head and body are two writes: without this each answer on a kept
    # connection waits out a delayed acknowledgement (40 ms).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass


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

    def cpu_seconds(self):
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def tunnel(binary, home, port, light):
    relay = FakeRelay(light_chunks=light)
    relay.start()
    host = Host(binary, home)
    host.call("sync_set_auth", {"token": "tok", "baseUrl": "http://127.0.0.1:9", "clientId": "dev1", "userId": "u1"})
    host.call("tunnel_open", {"runId": "r", "port": port, "tunnelId": "bench", "socketUrl": relay.url})
    host.connected.wait(30)
    return relay, host, relay.wait_joined(1)


def relayed(relay, conn, rid, path):
    resp = relay.start_request(rid, path=path, conn=conn)
    resp.done.wait(600)
    assert resp.status == 200 and resp.ended, (rid, resp.status, resp.error)
    with relay._cv:
        relay.responses.pop(rid, None)
    return resp.finished_at - resp.sent_at, resp


def curl_big(port):
    out = subprocess.run(["curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{time_total} %{size_download}",
                          f"http://127.0.0.1:{port}/big.bin"], capture_output=True, text=True, check=True).stdout
    seconds, size = out.split()
    assert int(size) == BIG
    return float(seconds)


def curl_many(port, count, folder):
    config = folder / "curl.conf"
    config.write_text("".join(f'url = "http://127.0.0.1:{port}/one-k.txt"\noutput = "/dev/null"\n'
                              for _ in range(count)))
    start = time.perf_counter()
    subprocess.run(["curl", "-s", "--noproxy", "*", "-K", str(config)], check=True)
    return time.perf_counter() - start


class FastRelay:
    """bench/tunnel_fast_relay.cpp as a child: "req" lines in, "END" lines out."""

    def __init__(self, binary):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        words = self.proc.stdout.readline().split()
        assert words[0] == "LISTENING", words
        self.url = f"ws://127.0.0.1:{words[1]}/socket"
        self.joined = threading.Event()
        self.ends = {}
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            words = line.split()
            if words[0] == "JOINED":
                self.joined.set()
            elif words[0] in ("END", "ERROR"):
                with self.cv:
                    self.ends[words[1]] = words
                    self.cv.notify_all()

    def relayed(self, rid, path):
        """Seconds from "req_start" to "res_end", and the body's length."""
        self.proc.stdin.write(f"req {rid} {path}\n")
        self.proc.stdin.flush()
        with self.cv:
            assert self.cv.wait_for(lambda: rid in self.ends, 600), rid
            words = self.ends.pop(rid)
        assert words[0] == "END" and words[2] == "200" and words[5] == "0", words
        return float(words[6]), int(words[3])

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(10)


NGINX_CONF = NGINX_HTTP_HEAD + """
    sendfile on;
    tcp_nopush on;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
"""


def start_nginx(folder, root):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    folder.mkdir()
    return run_nginx(folder, NGINX_CONF.format(prefix=folder, root=root, port=port), [port]), port


def open_fast_tunnel(binary, home, port, relay):
    """A host signed in with one tunnel to `port` joined to the fast relay."""
    host = Host(binary, home)
    host.call("sync_set_auth", {"token": "tok", "baseUrl": "http://127.0.0.1:9", "clientId": "dev1",
                                "userId": "u1"})
    host.call("tunnel_open", {"runId": "r", "port": port, "tunnelId": "bench", "socketUrl": relay.url})
    assert relay.joined.wait(30)
    return host


def fast_big_row(binary, relay_binary, home, port, rounds):
    """(a) against the fast relay, the host and curl fetching from one port; alternating."""
    relay = FastRelay(relay_binary)
    try:
        host = open_fast_tunnel(binary, home, port, relay)
        for i in range(3):
            relay.relayed(f"warm{i}", "/big.bin")
            curl_big(port)
        big_relayed, big_curl, big_cpu = [], [], []
        for r in range(rounds):
            cpu = host.cpu_seconds()
            elapsed, size = relay.relayed(f"big{r}", "/big.bin")
            big_cpu.append(host.cpu_seconds() - cpu)
            assert size == BIG
            big_relayed.append(elapsed)
            big_curl.append(curl_big(port))
        host.close()
    finally:
        relay.stop()
    return big_relayed, big_curl, big_cpu


def fast_small_row(binary, relay_binary, home, port, count, rounds, folder):
    """(b) against the fast relay: the sums of `count` relayed 1 KiB GETs, and curl -K of the same URLs."""
    relay = FastRelay(relay_binary)
    try:
        host = open_fast_tunnel(binary, home, port, relay)
        for i in range(100):
            relay.relayed(f"warm{i}", "/one-k.txt")
        curl_many(port, 100, folder)
        many_relayed, many_curl, many_cpu = [], [], []
        for r in range(rounds):
            cpu = host.cpu_seconds()
            total = 0.0
            for i in range(count):
                elapsed, size = relay.relayed(f"s{r}-{i}", "/one-k.txt")
                assert size == 1024
                total += elapsed
            many_cpu.append(host.cpu_seconds() - cpu)
            many_relayed.append(total)
            many_curl.append(curl_many(port, count, folder))
        host.close()
    finally:
        relay.stop()
    return many_relayed, many_curl, many_cpu


def spread(values):
    return f"{min(values):.3f} .. {max(values):.3f} s"


def serve(root):
    """The origin's process: http.server on a free port of 127.0.0.1, printed first."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Files, directory=root))
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


def main():
    args = sys.argv[1:]
    if args and args[0] == "--serve":
        serve(args[1])
        return
    relay_binary = None
    if args and args[0] == "--fast-relay":
        relay_binary = args[1]
        args = args[2:]
    binary = args[0]
    count = int(args[1]) if len(args) > 1 else 1000
    rounds = int(args[2]) if len(args) > 2 else 5
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        root = tmp / "www"
        root.mkdir()
        (root / "one-k.txt").write_bytes(b"k" * 1024)
        with open(root / "big.bin", "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(BIG >> 20):
                f.write(block)
        # The origin runs in a process of its own: in this one it would share
        # the interpreter's lock with the Python relay and slow both rows.
        server = subprocess.Popen([sys.executable, __file__, "--serve", str(root)], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        port = int(server.stdout.readline())
        try:
            # The check run: every byte as sent.
            relay, host, conn = tunnel(binary, tmp / "home-check", port, light=False)
            _, resp = relayed(relay, conn, "check-big", "/big.bin")
            assert resp.body == (root / "big.bin").read_bytes()
            for i in range(20):
                _, resp = relayed(relay, conn, f"check-small{i}", "/one-k.txt")
                assert resp.body == b"k" * 1024
            host.close()
            relay.stop()

            relay, host, conn = tunnel(binary, tmp / "home", port, light=True)
            for i in range(100):
                relayed(relay, conn, f"w{i}", "/one-k.txt")
            rss_before = host.peak_rss_mib()
            big_relayed, big_curl, many_relayed, many_curl, big_cpu = [], [], [], [], []
            for r in range(rounds):
                cpu = host.cpu_seconds()
                elapsed, resp = relayed(relay, conn, f"big{r}", "/big.bin")
                big_cpu.append(host.cpu_seconds() - cpu)
                assert resp.body_length == BIG
                big_relayed.append(elapsed)
                big_curl.append(curl_big(port))
                total = 0.0
                for i in range(count):
                    elapsed, resp = relayed(relay, conn, f"s{r}-{i}", "/one-k.txt")
                    assert resp.body_length == 1024
                    total += elapsed
                many_relayed.append(total)
                many_curl.append(curl_many(port, count, tmp))
            rss_after = host.peak_rss_mib()
            host.close()
            relay.stop()
            rows = [("the Python relay, from http.server", big_relayed, big_curl, big_cpu)]
            small_rows = [("the Python relay, from http.server", many_relayed, many_curl, None)]
            if relay_binary:
                rows = [("the fast relay, from http.server",
                         *fast_big_row(binary, relay_binary, tmp / "home-fast", port, rounds))]
                nginx, nginx_port = start_nginx(tmp / "nginx", root)
                try:
                    rows.append(("the fast relay, from nginx",
                                 *fast_big_row(binary, relay_binary, tmp / "home-nginx", nginx_port, rounds)))
                    small_rows.append(("the fast relay, from nginx",
                                       *fast_small_row(binary, relay_binary, tmp / "home-small", nginx_port, count,
                                                       rounds, tmp)))
                finally:
                    nginx.terminate()
                    nginx.wait(10)
        finally:
            server.terminate()
            server.wait(10)

    mib = BIG / (1 << 20)
    for against, big_relayed, big_curl, big_cpu in rows:
        relayed_rate = mib / statistics.median(big_relayed)
        curl_rate = mib / statistics.median(big_curl)
        print(f"(a) 100 MiB response, median of {rounds} ({against}):")
        print(f"    relayed          {relayed_rate:8.1f} MiB/s  ({statistics.median(big_relayed):.3f} s; {spread(big_relayed)})")
        print(f"    curl direct      {curl_rate:8.1f} MiB/s  ({statistics.median(big_curl):.3f} s; {spread(big_curl)})")
        print(f"    ratio            {relayed_rate / curl_rate:.2f} of curl's throughput (goal at least 0.33)")
        print(f"    host CPU time    {statistics.median(big_cpu):.3f} s per 100 MiB ({min(big_cpu):.3f} .. {max(big_cpu):.3f}; the rest is the relay peer)")
    for against, many_relayed, many_curl, many_cpu in small_rows:
        print(f"(b) {count} sequential 1 KiB GETs, median of {rounds} ({against}):")
        print(f"    relayed          {statistics.median(many_relayed):.3f} s  ({spread(many_relayed)})")
        print(f"    curl -K direct   {statistics.median(many_curl):.3f} s  ({spread(many_curl)})")
        print(f"    ratio            {statistics.median(many_relayed) / statistics.median(many_curl):.2f}x (goal at most 1.5x)")
        if many_cpu:
            print(f"    host CPU time    {statistics.median(many_cpu) / count * 1e6:.0f} us a request")
    print(f"host peak RSS {rss_before:.0f} MiB before the large responses, {rss_after:.0f} MiB after")


if __name__ == "__main__":
    main()
