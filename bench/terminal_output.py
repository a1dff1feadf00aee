#!/usr/bin/python3
"""Terminal output throughput through zolvet-host, beside a plain pty reader.

Both run the same program on a pseudo-terminal: 256 MiB of "a" in raw mode.
The plain reader is Python's pty module reading 4096 bytes at a time; the host
turns the same stream into "terminal-output" events on its standard output.
Also reports the host's peak RSS during the run, and the round trip of a
1-byte terminal_write (the command's answer, and the byte coming back from
`cat`).

usage: bench/terminal_output.py <path to zolvet-host> [MiB=256] [writes=2000]
"""
import json
import os
import pty
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def program(mib):
    return f"stty raw -echo; head -c {mib}M /dev/zero | tr '\\0' a"


def plain_reader(mib):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv("/bin/sh", ["sh", "-c", program(mib)])
    total = 0
    start = time.perf_counter()
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        total += len(chunk)
    elapsed = time.perf_counter() - start
    os.waitpid(pid, 0)
    os.close(fd)
    return total, elapsed


class HostRun:
    def __init__(self, host, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CONFIG_HOME=home + "/c",
                   XDG_CACHE_HOME=home + "/k")
        # Buffered: an unbuffered pipe would read the output one byte at a time.
        self.p = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.next_id = 1

    def send(self, cmd, args):
        call_id = self.next_id
        self.next_id += 1
        self.p.stdin.write((json.dumps({"id": call_id, "cmd": cmd, "args": args}) + "\n").encode())
        self.p.stdin.flush()
        return call_id

    def rss_kib(self):
        try:
            with open(f"/proc/{self.p.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def host_throughput(host, mib):
    with tempfile.TemporaryDirectory() as home:
        run = HostRun(host, home)
        out = run.p.stdout
        peak = [0]
        samples = []
        stop = threading.Event()

        def sample():
            while not stop.wait(0.05):
                rss = run.rss_kib()
                samples.append(rss)
                peak[0] = max(peak[0], rss)

        threading.Thread(target=sample, daemon=True).start()
        run.send("terminal_create", {"launch": {"program": "/bin/sh", "args": ["-c", program(mib)]}})
        total = 0
        wrong = 0
        start = None
        for line in out:
            if line.startswith(b'{"event":"terminal-output"'):
                if start is None:
                    start = time.perf_counter()
                data = line[line.rindex(b'"data":"') + 8:-4]  # the line ends with "}}\n
                total += len(data)
                wrong += len(data) - data.count(b"a")
            elif line.startswith(b'{"event":"terminal-exit"'):
                break
        elapsed = time.perf_counter() - start
        stop.set()
        run.close()
        return total, wrong, elapsed, peak[0], samples


def write_round_trip(host, writes):
    with tempfile.TemporaryDirectory() as home:
        run = HostRun(host, home)
        out = run.p.stdout
        run.send("terminal_create", {"launch": {"program": "/bin/sh", "args": ["-c", "stty raw -echo; echo ready; cat"]}})
        for line in out:
            if b"ready" in line:
                break
        answers, echoes = [], []
        for _ in range(writes):
            start = time.perf_counter()
            call_id = run.send("terminal_write", {"id": "term-1", "data": "x"})
            answered = echoed = None
            while answered is None or echoed is None:
                line = out.readline()
                now = time.perf_counter()
                msg = json.loads(line)
                if msg.get("id") == call_id:
                    answered = now
                elif msg.get("event") == "terminal-output" and "x" in msg["payload"]["data"]:
                    echoed = now
            answers.append((answered - start) * 1e6)
            echoes.append((echoed - start) * 1e6)
        run.send("terminal_kill", {"id": "term-1"})
        run.close()
        return answers, echoes


def main():
    host = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    writes = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    expected = mib * 1024 * 1024

    plain_bytes, plain_s = plain_reader(mib)
    plain_rate = plain_bytes / plain_s / 2**20
    print(f"plain pty reader : {plain_bytes} bytes in {plain_s:.2f} s = {plain_rate:.0f} MiB/s")

    total, wrong, host_s, peak, samples = host_throughput(host, mib)
    host_rate = total / host_s / 2**20
    print(f"zolvet-host      : {total} bytes in {host_s:.2f} s = {host_rate:.0f} MiB/s "
          f"({100 * host_rate / plain_rate:.0f} % of the plain reader)")
    print(f"every byte       : {'yes' if total == expected and wrong == 0 else f'NO ({total}/{expected}, {wrong} wrong)'}")
    if samples:
        print(f"host RSS         : first {samples[0] // 1024} MiB, peak {peak // 1024} MiB, last {samples[-1] // 1024} MiB")

    answers, echoes = write_round_trip(host, writes)
    for name, values in (("write answered", answers), ("byte echoed", echoes)):
        values.sort()
        print(f"{name:16s} : median {statistics.median(values):.0f} us, p99 {values[int(len(values) * 0.99)]:.0f} us "
              f"({writes} writes of 1 byte)")


if __name__ == "__main__":
    main()
