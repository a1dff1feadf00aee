#!/usr/bin/python3
"""Seconds from writing one long request line to zolvet-host until its answer,
for several line lengths: the time should grow in proportion to the length.

usage: bench/host_long_line.py <path to zolvet-host> [MiB ...]   (default: 25 50 100 200)
"""
import os
import subprocess
import sys
import tempfile
import threading
import time


def answer_time(host, mib):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CONFIG_HOME=home + "/c", XDG_CACHE_HOME=home + "/k")
        p = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        line = b'{"id":1,"cmd":"deep_link_take_pending","args":{"pad":"' + b"x" * (mib << 20) + b'"}}\n'
        start = time.perf_counter()
        # Written from a thread so the host's output never blocks it.
        writer = threading.Thread(target=lambda: (p.stdin.write(line), p.stdin.flush()))
        writer.start()
        while b'"id":1' not in p.stdout.readline():
            pass
        elapsed = time.perf_counter() - start
        writer.join()
        p.stdin.close()
        p.wait()
        return elapsed


def main(argv):
    host = argv[1]
    sizes = [int(a) for a in argv[2:]] or [25, 50, 100, 200]
    for mib in sizes:
        t = answer_time(host, mib)
        print(f"{mib:5d} MiB line: {t:6.2f} s ({mib / t:7.1f} MiB/s)")


if __name__ == "__main__":
    main(sys.argv)
