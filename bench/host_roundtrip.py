#!/usr/bin/python3
"""Calls per second through zolvet-host (probe build), one at a time and pipelined.

usage: bench/host_roundtrip.py <path to zolvet-bench-host> [calls]
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time


def run(host, cmd, calls, pipelined):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CONFIG_HOME=home + "/c", XDG_CACHE_HOME=home + "/k")
        p = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, bufsize=0)
        out = p.stdout
        line = lambda i: (json.dumps({"id": i, "cmd": cmd, "args": {"echo": i}}) + "\n").encode()
        start = time.perf_counter()
        if pipelined:
            # A writer thread keeps the host's input full while this thread
            # drains its output, so neither pipe can stall the other.
            writer = threading.Thread(target=lambda: p.stdin.write(b"".join(line(i) for i in range(calls))))
            writer.start()
            for _ in range(calls):
                out.readline()
            writer.join()
        else:
            for i in range(calls):
                p.stdin.write(line(i))
                out.readline()
        elapsed = time.perf_counter() - start
        p.stdin.close()
        p.wait()
        return calls / elapsed


def main():
    host = sys.argv[1]
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    for cmd in ("bench_sync", "bench_async"):
        for pipelined in (False, True):
            rate = run(host, cmd, calls, pipelined)
            print(f"{cmd:12s} {'pipelined' if pipelined else 'one at a time':14s} {rate:10.0f} calls/s")


if __name__ == "__main__":
    main()
