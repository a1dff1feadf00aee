#!/usr/bin/python3
"""Scope sync through zolvet-host against the fake cloud, side by side in one
run:

  (a) wake-to-push latency: from the answer of `extension_records_upsert` in
      the registered personal scope to the push arriving at the fake. The
      floor is the 800 ms wake debounce; the goal is a median of at most
      850 ms.
  (b) `records_move_to_cloud` of a 500-record tree against `curl` posting
      the same request body (captured from the host's own push) to the same
      fake; the goal is at most 1.5x curl's wall time.

usage: bench/sync_scopes.py <path to zolvet-host, Release build> [wakes] [rounds]
"""
import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from fake_cloud import FakeCloud  # noqa: E402
import conftest  # noqa: E402


class TimedCloud(FakeCloud):
    """Notes when each push arrives."""

    def __init__(self):
        super().__init__()
        self.arrivals = []
        self.arrived = threading.Condition()

    def push(self, scope, push, fault=None):
        with self.arrived:
            self.arrivals.append(time.monotonic())
            self.arrived.notify_all()
        return super().push(scope, push, fault)


def wait_push(cloud, count, timeout=30):
    deadline = time.monotonic() + timeout
    with cloud.arrived:
        while len(cloud.arrivals) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("push never arrived")
            cloud.arrived.wait(left)
        return cloud.arrivals[count - 1]


def sql(db, script):
    subprocess.run(["sqlite3", "-cmd", ".timeout 5000", str(db)], input=script, check=True, capture_output=True,
                   text=True)


def main():
    conftest.HOST = sys.argv[1]
    wakes = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    home = Path(tempfile.mkdtemp(prefix="zolvet-bench-"))
    cloud = TimedCloud().start()
    cloud.add_token("tok", "u1")
    h = conftest.Host(home)
    try:
        h.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev1", "userId": "u1"})
        h.wait_event("sync:db-switched")
        h.call("sync_register_personal", {"scopeId": "personal:u1"})
        h.wait_event("sync:status", lambda p: p["state"] == "idle")
        db = home / "data" / "com.zolvet.app" / "users" / "u1" / "zolvet.db"

        # (a) wake-to-push latency
        latencies = []
        for i in range(wakes):
            seen = len(cloud.arrivals)
            h.call("extension_records_upsert", {"workspaceId": "personal:u1", "extensionId": "ext",
                                                "record": {"id": f"w{i}", "record_type": "doc", "data": {"i": i}}})
            answered = time.monotonic()
            latencies.append((wait_push(cloud, seen + 1) - answered) * 1000)
            h.wait_event("sync:status", lambda p: p["state"] == "idle" and p["pending"] == 0)

        # (b) the move against curl posting the same body
        host_ms, curl_ms, phases = [], [], []
        curl = shutil.which("curl")
        for r in range(rounds):
            root = f"tree{r}"
            rows = [f"('{root}', 'device:u1', 'ext', 'board', NULL, '{{}}', 'a', 1, 1, 0)"]
            rows += [f"('{root}-{i:03}', 'device:u1', 'ext', 'card', '{root}', '{{\"n\":{i}}}', 'b', 1, 1, 0)"
                     for i in range(499)]
            sql(db, "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, "
                    "sort_key, updated_at, version, deleted) VALUES " + ",".join(rows) + ";")
            cloud.clear_log()
            start = time.monotonic()
            assert h.call("records_move_to_cloud", {"extensionId": "ext", "userId": "u1", "rootId": root}) == \
                {"moved": 500}
            done = time.monotonic()
            host_ms.append((done - start) * 1000)
            arrival = cloud.arrivals[-1]
            phases.append(((arrival - start) * 1000, (done - arrival) * 1000))
            body = next(x["body"] for x in cloud.logged() if x["path"] == "/sync/personal/push")
            body_file = home / "body.json"
            body_file.write_text(body)
            start = time.monotonic()
            subprocess.run([curl, "-s", "-o", "/dev/null", "-X", "POST", "-H", "Authorization: Bearer tok",
                            "-H", "X-Client-Id: dev1", "-H", "Accept: application/json",
                            "-H", "Content-Type: application/json", "--data-binary", f"@{body_file}",
                            cloud.base_url + "/sync/personal/push"], check=True)
            curl_ms.append((time.monotonic() - start) * 1000)
    finally:
        h.close()
        cloud.stop()
        shutil.rmtree(home, ignore_errors=True)

    p50 = statistics.median(latencies)
    print(f"(a) wake-to-push: p50 {p50:.0f} ms, min {min(latencies):.0f}, max {max(latencies):.0f} "
          f"over {wakes} wakes (floor 800 ms, goal <= 850 ms)")
    hm, cm = statistics.median(host_ms), statistics.median(curl_ms)
    print("    before the push arrives / after it: " +
          ", ".join(f"{a:.0f}/{b:.0f} ms" for a, b in phases))
    print(f"(b) 500-record move: zolvet-host {hm:.0f} ms, curl {cm:.0f} ms, ratio {hm / cm:.2f} (goal <= 1.5)")


if __name__ == "__main__":
    main()
