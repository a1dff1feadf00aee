#!/usr/bin/python3
"""A cloud bootstrap of 100,000 extension documents against a fake cloud,
with saves of another workspace's preference sent one after another while
it runs: how long the bootstrap takes, and how long a save waits meanwhile.
Goal: the longest save below 250 ms (a slice of the reply, or the
switch-over), against the whole bootstrap's hold before.

usage: bench/sync_bootstrap_save.py <path to zolvet-host, Release build> [documents]
"""
import json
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


def reply(n):
    docs = [{"entity_type": "extension_documents", "entity_id": f"d{i}", "version": 1, "server_seq": i,
             "updated_at": 1, "data": {"extension_id": "x", "record_type": "r", "n": i}} for i in range(1, n + 1)]
    return json.dumps({"workspace": {"id": "u", "name": "n"}, "max_seq": n, "extension_documents": docs})


def main():
    conftest.HOST = sys.argv[1]
    documents = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    with tempfile.TemporaryDirectory() as home, FakeCloud() as cloud:
        cloud.add_token("tok", "u1")
        h = conftest.Host(Path(home))
        try:
            h.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev1", "userId": "u1"})
            h.wait_event("sync:db-switched")
            h.call("workspace_db_set_pref", {"workspaceId": "other", "key": "k", "value": "v"})
            cloud.add_fault(method="GET", path="/workspaces/s/sync/bootstrap", status=200, body=reply(documents),
                            count=1)
            start = time.perf_counter()
            bootstrapping = h.send("sync_bootstrap_cloud", {"workspaceId": "w9", "serverWorkspaceId": "s"})
            saves = []
            while not h.answered(bootstrapping):
                began = time.perf_counter()
                h.call("workspace_db_set_pref", {"workspaceId": "other", "key": "k", "value": str(len(saves))},
                       timeout=600)
                saves.append((time.perf_counter() - began) * 1000)
            answer = h.answer(bootstrapping, timeout=600)
            total = (time.perf_counter() - start) * 1000
            assert "ok" in answer, answer
            print(f"bootstrap of {documents} documents: {total:.0f} ms; {len(saves)} saves meanwhile, "
                  f"p50 {statistics.median(saves):.2f} ms, longest {max(saves):.1f} ms (goal < 250 ms)")
        finally:
            h.proc.kill()


if __name__ == "__main__":
    main()
