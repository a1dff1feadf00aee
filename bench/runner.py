#!/usr/bin/python3
"""The project runner's watcher and metrics through zolvet-host, side by side
with the system tools.

usage: bench/runner.py <path to zolvet-host> [folders] [files] [new files] [sleepers]

(a) A tree of 20,000 folders and 100,000 files: the answer time of
    start_workspace_watcher against `inotifywait -m -r` reaching "Watches
    established.", then 50,000 new files created while both watch: events per
    second of each (every event counted up to the last file's close-write).
(b) get_process_metrics round trip with 2,000 extra `sleep` processes against
    one `ps -e -o pid,ppid,comm,rss,%cpu`.
Ratios: setup (host / inotifywait, at most 1.0), rate (host / inotifywait, at
least 0.8), metrics (host / ps, at most 0.5).
"""
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_host import TimedHost  # noqa: E402

EVENTS = "create,delete,modify,attrib,close_write,moved_from,moved_to,delete_self,move_self"


def make_tree(root: Path, folders: int, files: int):
    per = max(1, files // folders)
    for i in range(folders):
        d = root / f"d{i // 100}" / f"e{i}"
        d.mkdir(parents=True, exist_ok=True)
        for j in range(per):
            (d / f"f{j}.txt").write_bytes(b"")


class Counter:
    """Counts lines that contain `needle` from a stream; notes when `target` is reached."""

    def __init__(self, stream, needle: bytes):
        self.stream, self.needle = stream, needle
        self.count = 0
        self.reached = threading.Event()
        self.target = None
        self.at = None
        self.overflowed = False
        self.established = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        for line in self.stream:
            if b"Watches established." in line:
                self.established.set()
            if self.needle in line:
                self.count += 1
                self.at = time.perf_counter()
                if b'"relativePath":""' in line:
                    self.overflowed = True
                if self.target is not None and self.count >= self.target and not self.reached.is_set():
                    self.reached.set()

    def wait_quiet(self, target, quiet=3.0, limit=300.0):
        """Until `target` lines arrived, or none came for `quiet` seconds."""
        end = time.perf_counter() + limit
        while time.perf_counter() < end and not self.reached.wait(0.2):
            if self.at is not None and time.perf_counter() - self.at > quiet:
                break


def main():
    host_bin = sys.argv[1]
    folders = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
    new_files = int(sys.argv[4]) if len(sys.argv) > 4 else 50_000
    sleepers = int(sys.argv[5]) if len(sys.argv) > 5 else 2_000
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        root = tmp / "ws"
        root.mkdir()
        make_tree(root, folders, files)
        print(f"(a) tree of {folders} folders, {files} files")

        host = TimedHost(host_bin, tmp / "home")
        host.call_ok("get_process_metrics", {})
        started = time.perf_counter()
        tool = subprocess.Popen(["inotifywait", "-m", "-r", "-e", EVENTS, str(root)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        tool_err = Counter(tool.stderr, b"\x00never")
        tool_err.established.wait(600)
        tool_setup = time.perf_counter() - started
        tool_out = Counter(tool.stdout, str(root).encode())

        # The host's answer lines and events share stdout: count events on a
        # reader of its own once the watcher has answered.
        host_setup, _ = host.call_ok("start_workspace_watcher", {"rootPath": str(root)})
        host_events = Counter(host.proc.stdout, b'"workspace-file-changed"')
        print(f"  setup: zolvet-host {host_setup:.3f} s, inotifywait {tool_setup:.3f} s, "
              f"ratio {host_setup / tool_setup:.2f} (at most 1.0)")

        target = 2 * new_files  # create and close-write of each new file
        fresh = root / "fresh"
        fresh.mkdir()
        time.sleep(1)
        for c in (tool_out, host_events):
            c.count = 0
            c.target = target
            c.at = None
        begin = time.perf_counter()
        for i in range(new_files):
            fd = os.open(fresh / f"n{i}", os.O_CREAT | os.O_WRONLY, 0o644)
            os.close(fd)
        for c in (tool_out, host_events):
            c.wait_quiet(target)
        host_rate = host_events.count / (host_events.at - begin) if host_events.at else 0.0
        tool_rate = tool_out.count / (tool_out.at - begin) if tool_out.at else 0.0
        print(f"  {new_files} new files ({target} events): zolvet-host {host_rate:,.0f}/s "
              f"({host_events.count} seen), inotifywait {tool_rate:,.0f}/s ({tool_out.count} seen), "
              f"ratio {host_rate / tool_rate if tool_rate else float('nan'):.2f} (at least 0.8); "
              f"host queue overflow: {'yes' if host_events.overflowed else 'no'}")
        tool.kill()
        tool.wait()
        host.proc.stdin.close()
        host.proc.wait(60)

        print(f"(b) {sleepers} extra sleep processes")
        procs = [subprocess.Popen(["sleep", "600"]) for _ in range(sleepers)]
        try:
            host = TimedHost(host_bin, tmp / "home2")
            host.call_ok("get_process_metrics", {})
            rounds = 5
            host_times, ps_times = [], []
            for _ in range(rounds):
                host_times.append(host.call_ok("get_process_metrics", {})[0])
                t = time.perf_counter()
                subprocess.run(["ps", "-e", "-o", "pid,ppid,comm,rss,%cpu"], stdout=subprocess.DEVNULL, check=True)
                ps_times.append(time.perf_counter() - t)
            host_times.sort()
            ps_times.sort()
            h, p = host_times[rounds // 2], ps_times[rounds // 2]
            print(f"  get_process_metrics {h * 1000:.1f} ms, ps {p * 1000:.1f} ms, ratio {h / p:.2f} (at most 0.5)")
            host.close()
        finally:
            for p in procs:
                p.kill()
            for p in procs:
                p.wait()


if __name__ == "__main__":
    main()
