#!/usr/bin/python3
"""100 registered workspace scopes against a fake cloud that holds every
reply 20 s: how fast a database command answers meanwhile, and how many
threads the host runs. Goals: workspace_db_get_pref p99 below 100 ms,
threads below 100.

usage: bench/sync_held_cloud.py <path to zolvet-host, Release build> [scopes] [calls]
"""
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from fake_cloud import FakeCloud  # noqa: E402
import conftest  # noqa: E402


def threads_of(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    return -1


def main():
    conftest.HOST = sys.argv[1]
    scopes = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    with tempfile.TemporaryDirectory() as home, FakeCloud() as cloud:
        cloud.add_token("tok", "u1")
        h = conftest.Host(Path(home))
        try:
            h.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev1", "userId": "u1"})
            h.call("workspace_db_set_pref", {"workspaceId": "w0", "key": "k", "value": "v"})
            cloud.hold_ms = 20_000
            for i in range(scopes):
                h.call("sync_register_workspace", {"workspaceId": f"w{i}", "serverWorkspaceId": f"s{i}"})
            deadline = time.monotonic() + 60
            while cloud.in_flight < scopes and time.monotonic() < deadline:
                time.sleep(0.05)
            held = cloud.in_flight
            times = []
            for _ in range(calls):
                start = time.perf_counter()
                h.call("workspace_db_get_pref", {"workspaceId": "w0", "key": "k"}, timeout=60)
                times.append((time.perf_counter() - start) * 1000)
            times.sort()
            p50 = statistics.median(times)
            p99 = times[int(len(times) * 0.99) - 1]
            print(f"{held} exchanges held: workspace_db_get_pref p50 {p50:.2f} ms, p99 {p99:.2f} ms "
                  f"(goal < 100 ms); host threads {threads_of(h.proc.pid)} (goal < 100)")
        finally:
            cloud.hold_ms = 0
            h.proc.kill()


if __name__ == "__main__":
    main()
