#!/usr/bin/python3
"""The device hand-off through zolvet-host, against plain tools doing the
same work.

1. Merge: a signed-out database of 50,000 requests and 10,000 documents
   (1 KiB of data each) merged into an account database of the same size by
   local_handoff_accept (backup, snapshot, merge, verification), against
   `cp -a` of the account folder plus one sqlite3 transaction that attaches
   the local file and copies the same rows under fresh ids with one outbox
   INSERT ... SELECT per table. Goal: at most 2.5x. Also the host's peak RSS.
2. First hand-off: a 1 GB signed-out database on /dev/shm (another file
   system) moved into an empty account folder on disk, against `cp` + `sync`.
   Goal: at most 1.1x.

usage: bench/handoff_merge.py <path to a Release zolvet-host> [rounds] [--skip-first]
"""
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_host import Host  # noqa: E402

REQUESTS, DOCUMENTS = 50_000, 10_000
# Loopback only: no scope is registered, so nothing is sent.
SIGN_IN = {"token": "t", "baseUrl": "http://127.0.0.1:9", "clientId": "bench", "userId": "u1"}


def migrated_pair(exe, home: Path):
    """Runs one start signed out and one signed in, so both files exist migrated."""
    h = Host(exe, home)
    h.call("local_handoff_status")
    h.call("sync_set_auth", SIGN_IN)
    h.call("local_handoff_status")
    h.close()
    users = home / "data" / "com.zolvet.app" / "users"
    return users / "_local" / "zolvet.db", users / "u1" / "zolvet.db"


def fill(db: Path, prefix: str):
    con = sqlite3.connect(db)
    data = json.dumps({"body": "x" * 1000})
    con.execute("BEGIN")
    con.execute("INSERT INTO workspaces (id, name, updated_at) VALUES (?, 'W', 1)", (f"{prefix}w",))
    con.execute("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES (?, ?, '{}', 1)",
                (f"{prefix}c", f"{prefix}w"))
    con.executemany("INSERT INTO requests (id, workspace_id, collection_id, data, sort_key, updated_at) "
                    "VALUES (?, ?, ?, ?, 'a', 1)",
                    ((f"{prefix}r{i}", f"{prefix}w", f"{prefix}c", data) for i in range(REQUESTS)))
    con.executemany("INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, sort_key, "
                    "updated_at) VALUES (?, ?, 'notes', 'page', ?, 'a', 1)",
                    ((f"{prefix}d{i}", "personal:local" if prefix == "L" else "personal:u1", data)
                     for i in range(DOCUMENTS)))
    con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()


ANCHOR_SQL = """
PRAGMA busy_timeout = 5000;
ATTACH DATABASE '{local}' AS local_src;
BEGIN;
CREATE TEMP TABLE plan AS
  SELECT id AS old, lower(hex(randomblob(16))) AS new FROM local_src.workspaces
  UNION ALL SELECT id, lower(hex(randomblob(16))) FROM local_src.collections
  UNION ALL SELECT id, lower(hex(randomblob(16))) FROM local_src.requests
  UNION ALL SELECT id, lower(hex(randomblob(16))) FROM local_src.extension_documents;
CREATE UNIQUE INDEX temp.plan_old ON plan (old);
INSERT INTO workspaces (id, name, data, updated_at, version, deleted)
  SELECT p.new, w.name, w.data, w.updated_at, 1, w.deleted FROM local_src.workspaces w JOIN plan p ON p.old = w.id;
INSERT INTO collections (id, workspace_id, data, sort_key, updated_at, version, deleted)
  SELECT p.new, (SELECT new FROM plan WHERE old = c.workspace_id), c.data, c.sort_key, c.updated_at, 1, c.deleted
  FROM local_src.collections c JOIN plan p ON p.old = c.id;
INSERT INTO requests (id, workspace_id, collection_id, data, sort_key, updated_at, version, deleted)
  SELECT p.new, (SELECT new FROM plan WHERE old = r.workspace_id), (SELECT new FROM plan WHERE old = r.collection_id),
         r.data, r.sort_key, r.updated_at, 1, r.deleted
  FROM local_src.requests r JOIN plan p ON p.old = r.id;
INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, sort_key, updated_at,
                                 version, deleted)
  SELECT p.new, 'personal:u1', d.extension_id, d.record_type, d.parent_id, d.data, d.sort_key, d.updated_at, 1,
         d.deleted
  FROM local_src.extension_documents d JOIN plan p ON p.old = d.id;
INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at)
  SELECT p.new, 'workspaces', p.new, 'upsert', json_object('set', json_object('name', w.name), 'unset', json('[]')), 1
  FROM local_src.workspaces w JOIN plan p ON p.old = w.id;
INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at)
  SELECT (SELECT new FROM plan WHERE old = c.workspace_id), 'collections', p.new, 'upsert',
         json_object('set', json(c.data), 'unset', json('[]')), 1
  FROM local_src.collections c JOIN plan p ON p.old = c.id;
INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at)
  SELECT (SELECT new FROM plan WHERE old = r.workspace_id), 'requests', p.new, 'upsert',
         json_object('set', json(r.data), 'unset', json('[]')), 1
  FROM local_src.requests r JOIN plan p ON p.old = r.id;
INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at)
  SELECT 'personal:u1', 'extension_documents', p.new, 'upsert',
         json_object('set', json_set(json(d.data), '$.extension_id', d.extension_id, '$.record_type', d.record_type,
                                     '$.sort_key', d.sort_key), 'unset', json('[]')), 1
  FROM local_src.extension_documents d JOIN plan p ON p.old = d.id;
COMMIT;
"""


def place(seed: Path, target: Path):
    for suffix in ("-wal", "-shm"):
        Path(str(target) + suffix).unlink(missing_ok=True)
    shutil.copy(seed, target)


def merge_bench(exe, rounds):
    home = Path(tempfile.mkdtemp(prefix="zolvet-handoff-bench-"))
    try:
        local, account = migrated_pair(exe, home)
        fill(local, "L")
        fill(account, "A")
        seeds = home / "seeds"
        seeds.mkdir()
        shutil.copy(local, seeds / "local.db")
        shutil.copy(account, seeds / "account.db")
        data = home / "data" / "com.zolvet.app"
        host_times, tool_times, rss = [], [], []
        for _ in range(rounds):
            place(seeds / "local.db", local)
            place(seeds / "account.db", account)
            shutil.rmtree(data / "backups", ignore_errors=True)
            subprocess.run(["sync"], check=True)
            h = Host(exe, home)
            h.call("local_handoff_status")
            start = time.perf_counter()
            report = h.call("local_handoff_accept")
            host_times.append(time.perf_counter() - start)
            rss.append(h.peak_rss_mib())
            h.close()
            assert report["workspace_rows_merged"] == REQUESTS + 2, report

            work = home / "anchor"
            shutil.rmtree(work, ignore_errors=True)
            (work / "u1").mkdir(parents=True)
            place(seeds / "account.db", work / "u1" / "zolvet.db")
            place(seeds / "local.db", work / "local.db")
            subprocess.run(["sync"], check=True)
            start = time.perf_counter()
            subprocess.run(["cp", "-a", str(work / "u1"), str(work / "backup")], check=True)
            subprocess.run(["sqlite3", str(work / "u1" / "zolvet.db")], check=True, capture_output=True, text=True,
                           input=ANCHOR_SQL.format(local=work / "local.db"))
            tool_times.append(time.perf_counter() - start)
        host_s, tool_s = statistics.median(host_times), statistics.median(tool_times)
        print(f"merge: {REQUESTS} requests + {DOCUMENTS} documents into an account of the same size, "
              f"{rounds} rounds (median)")
        print(f"  local_handoff_accept: {host_s:.2f} s, peak RSS {max(rss):.0f} MiB")
        print(f"  cp -a + sqlite3 INSERT ... SELECT: {tool_s:.2f} s")
        print(f"  ratio host/anchor: {host_s / tool_s:.2f}x (goal <= 2.5x)")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def first_bench(exe, rounds):
    home = Path(tempfile.mkdtemp(prefix="zolvet-handoff-bench-"))
    shm = Path(tempfile.mkdtemp(prefix="zolvet-handoff-bench-", dir="/dev/shm"))
    try:
        users = home / "data" / "com.zolvet.app" / "users"
        users.mkdir(parents=True)
        (users / "_local").symlink_to(shm, target_is_directory=True)
        local, account = migrated_pair(exe, home)
        con = sqlite3.connect(local)
        con.execute("BEGIN")
        blob = "y" * 100_000
        # Mostly requests (moved as they are), and 1,000 signed-out documents
        # that the hand-off re-keys into the account's scope.
        con.execute("INSERT INTO workspaces (id, name, updated_at) VALUES ('w', 'W', 1)")
        con.execute("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('c', 'w', '{}', 1)")
        con.executemany("INSERT INTO requests (id, workspace_id, collection_id, data, updated_at) "
                        "VALUES (?, 'w', 'c', ?, 1)", ((f"r{i}", json.dumps({"b": blob})) for i in range(10_000)))
        con.executemany("INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, "
                        "updated_at) VALUES (?, 'personal:local', 'notes', 'page', '{}', 1)",
                        ((f"d{i}",) for i in range(1_000)))
        con.commit()
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        con.close()
        seed = shm / "seed.db"
        shutil.move(local, seed)
        empty = home / "empty.db"
        shutil.copy(account, empty)
        size = seed.stat().st_size / 1e9
        host_times, tool_times = [], []
        for _ in range(rounds):
            place(seed, local)
            place(empty, account)
            subprocess.run(["sync"], check=True)
            h = Host(exe, home)
            h.call("sync_set_auth", SIGN_IN)
            h.call("local_handoff_status")
            start = time.perf_counter()
            h.call("local_handoff_accept")
            host_times.append(time.perf_counter() - start)
            h.close()
            assert not local.exists()

            copy = home / "copy.db"
            copy.unlink(missing_ok=True)
            subprocess.run(["sync"], check=True)
            start = time.perf_counter()
            subprocess.run(["cp", str(seed), str(copy)], check=True)
            subprocess.run(["sync"], check=True)
            tool_times.append(time.perf_counter() - start)
            copy.unlink()
        host_s, tool_s = statistics.median(host_times), statistics.median(tool_times)
        print(f"first hand-off: {size:.2f} GB from /dev/shm into the account folder on disk, {rounds} rounds (median)")
        print(f"  local_handoff_accept: {host_s:.2f} s")
        print(f"  cp + sync: {tool_s:.2f} s")
        print(f"  ratio host/anchor: {host_s / tool_s:.2f}x (goal <= 1.1x)")
    finally:
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(shm, ignore_errors=True)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    exe = args[0]
    rounds = int(args[1]) if len(args) > 1 else 3
    merge_bench(exe, rounds)
    if "--skip-first" not in sys.argv:
        first_bench(exe, rounds)


if __name__ == "__main__":
    main()
