#!/usr/bin/python3
"""A start of zolvet-host with 150,000 files in a workspace mirror, beside a
start with the same account and no files: seconds from starting the process
to the answer of its first call (mock_status, which needs nothing of the
account). A start should do no work per file: goal about 1x. The very first
start of each home (which may make a one-time repair of older versions'
modes) is printed apart and left out of the medians. Starts alternate between the two homes.

usage: bench/start_many_files.py <path to zolvet-host> [files=150000] [rounds=9]
"""
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_host import TimedHost  # noqa: E402


def first_answer(binary, home):
    started = time.perf_counter()
    host = TimedHost(binary, home)
    host.call_ok("mock_status", {})
    elapsed = time.perf_counter() - started
    host.close()
    return elapsed


def main():
    binary = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 150_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    with tempfile.TemporaryDirectory() as tmp:
        many, empty = Path(tmp) / "many", Path(tmp) / "empty"
        # The signed-out account's mirror, laid out before the first start as
        # an older version left it.
        mirror = many / "data" / "com.zolvet.app" / "users" / "_local" / "workspace-mirror" / "ws"
        for i in range(files):
            folder = mirror / f"d{i // 1000:03d}"
            if i % 1000 == 0:
                folder.mkdir(parents=True)
            (folder / f"f{i:06d}.txt").write_bytes(b"x")
        (empty / "data" / "com.zolvet.app" / "users" / "_local").mkdir(parents=True)
        once = first_answer(binary, many), first_answer(binary, empty)
        a, b = [], []
        for _ in range(rounds):
            a.append(first_answer(binary, many))
            b.append(first_answer(binary, empty))
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"first start after the files appeared: {once[0] * 1000:.0f} ms (empty home {once[1] * 1000:.0f} ms)")
    print(f"start to first answer, median of {rounds}: {files:,} files {ma * 1000:.1f} ms "
          f"({min(a) * 1000:.1f}-{max(a) * 1000:.1f}), none {mb * 1000:.1f} ms "
          f"({min(b) * 1000:.1f}-{max(b) * 1000:.1f}), ratio {ma / mb:.2f}x (goal about 1x)")
    print(f"load average {' '.join(Path('/proc/loadavg').read_text().split()[:3])}")


if __name__ == "__main__":
    main()
