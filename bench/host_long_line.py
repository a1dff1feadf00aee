#!/usr/bin/python3
"""Seconds from writing one long request line to zolvet-host until its answer,
for several line lengths (the time should grow in proportion to the length),
beside Python's json.loads of the very same line, medians of 3: the first
such line a new host reads, and the same line once more in that host. With
each, how much the host's peak resident memory grew over the line, as a
multiple of the line's length (the line itself has to be held once).

Two kinds of argument: "x" (one repeated letter) and "b64" (Base64 text of
random bytes, as a chunked upload or a media upload carries it).

Then the cost of one ftp_upload_chunk call that the host refuses at once for
an unknown transfer id, with a 4 MiB piece: what reading and decoding the
call line costs a chunked upload, per piece.

With --against, a second host (an earlier build) is timed in the same
rounds, alternating with the first, and reported beside it with the spread
of its ratios.

usage: bench/host_long_line.py <path to zolvet-host> [MiB ...]   (default: 64)
       [--kind x|b64|both] [--runs N] [--chunks N] [--against <other zolvet-host>]
"""
import argparse
import base64
import json
import os
import statistics
import subprocess
import tempfile
import threading
import time


def make_line(kind, mib):
    if kind == "x":
        text = b"x" * (mib << 20)
    else:
        # Base64 of random bytes, cut to exactly `mib` MiB (a multiple of 4).
        raw = os.urandom(((mib << 20) // 4) * 3)
        text = base64.b64encode(raw)
    return b'{"id":1,"cmd":"deep_link_take_pending","args":{"pad":"' + text + b'"}}\n'


class Host:
    def __init__(self, path, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CONFIG_HOME=home + "/c", XDG_CACHE_HOME=home + "/k")
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        # The host is ready once it answers a short call.
        self.call(b'{"id":0,"cmd":"deep_link_take_pending","args":{}}\n', b'"id":0')

    def call(self, line, id_text):
        """Seconds from the first byte written to the answer naming `id_text`, and the answer."""
        start = time.perf_counter()
        # Written from a thread so the host's output never blocks it.
        writer = threading.Thread(target=lambda: (self.p.stdin.write(line), self.p.stdin.flush()))
        writer.start()
        while True:
            answer = self.p.stdout.readline()
            if not answer or id_text in answer:
                break
        elapsed = time.perf_counter() - start
        writer.join()
        return elapsed, answer

    def peak_rss(self):
        """The host's peak resident memory so far, in bytes."""
        with open(f"/proc/{self.p.pid}/status") as f:
            for row in f:
                if row.startswith("VmHWM:"):
                    return int(row.split()[1]) * 1024
        return 0

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def answer_times(host, line):
    """The first such line a new host reads, and the same line again (its buffers then in place):
    seconds for each, and the growth of the host's peak resident memory over the two, in bytes."""
    times = []
    with tempfile.TemporaryDirectory() as home:
        h = Host(host, home)
        before = h.peak_rss()
        for n in (1, 2):
            elapsed, answer = h.call(line.replace(b'"id":1,', b'"id":%d,' % n, 1), b'"id":%d' % n)
            if b'"ok"' not in answer:
                raise SystemExit(f"unexpected answer: {answer[:200]!r}")
            times.append(elapsed)
        grown = h.peak_rss() - before
        h.close()
    return times, grown


def unknown_chunk_times(host, count):
    piece = base64.b64encode(os.urandom(4 << 20))
    times = []
    with tempfile.TemporaryDirectory() as home:
        h = Host(host, home)
        for i in range(count):
            line = (b'{"id":%d,"cmd":"ftp_upload_chunk","args":{"transferId":"no-such-transfer","dataBase64":"' % (i + 10)
                    + piece + b'"}}\n')
            elapsed, answer = h.call(line, b'"id":%d' % (i + 10))
            if b'unknown transfer' not in answer:
                raise SystemExit(f"unexpected answer: {answer[:200]!r}")
            times.append(elapsed)
        h.close()
    return times


def loads_time(line):
    start = time.perf_counter()
    json.loads(line)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("sizes", nargs="*", type=int)
    ap.add_argument("--kind", choices=["x", "b64", "both"], default="both")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--chunks", type=int, default=9, help="refused 4 MiB chunks to time (0: none)")
    ap.add_argument("--against", help="another zolvet-host, timed in the same rounds")
    a = ap.parse_args()
    sizes = a.sizes or [64]
    kinds = ["x", "b64"] if a.kind == "both" else [a.kind]
    hosts = [a.host] + ([a.against] if a.against else [])
    for kind in kinds:
        for mib in sizes:
            line = make_line(kind, mib)
            first = {h: [] for h in hosts}
            again = {h: [] for h in hosts}
            grown = {h: [] for h in hosts}
            theirs = []
            for _ in range(a.runs):  # alternating, so load on the machine hits all alike
                for h in hosts:
                    (t1, t2), g = answer_times(h, line)
                    first[h].append(t1)
                    again[h].append(t2)
                    grown[h].append(g)
                theirs.append(loads_time(line))
            size = len(line) / (1 << 20)
            t_theirs = statistics.median(theirs)
            for h in hosts:
                name = "host" if h == a.host else "against"
                for label, runs in (("first", first[h]), ("again", again[h])):
                    t_ours = statistics.median(runs)
                    print(f"{kind:>3} {mib:5d} MiB line, {label}: {name} {t_ours:6.3f} s ({size / t_ours:7.1f} MiB/s)  "
                          f"json.loads {t_theirs:6.3f} s ({size / t_theirs:7.1f} MiB/s)  ratio {t_theirs / t_ours:5.2f}x "
                          f"(spread {t_theirs / max(runs):4.2f}-{t_theirs / min(runs):4.2f}x)")
                print(f"{kind:>3} {mib:5d} MiB line: {name} peak RSS grew "
                      f"{statistics.median(grown[h]) / len(line):4.2f}x the line")
    if a.chunks:
        times = unknown_chunk_times(a.host, a.chunks)
        print(f"ftp_upload_chunk, unknown transfer id, 4 MiB piece: median {statistics.median(times) * 1000:6.1f} ms "
              f"(min {min(times) * 1000:.1f}, max {max(times) * 1000:.1f}, {len(times)} calls)")


if __name__ == "__main__":
    main()
