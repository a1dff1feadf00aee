#!/usr/bin/python3
"""account_data_purge on a large account database through zolvet-host,
against the sqlite3 tool running the same statements (the keep-set's
temporary table with --keep-local-only, the DELETEs, COMMIT and VACUUM) on a
copy of the same file.

usage: bench/account_purge.py <path to zolvet-host> [megabytes] [rounds] [--keep-local-only]

The requests are spread over ten workspaces; w0 and a vault scope have
queued outbox entries, so a keep-local-only purge keeps w0's rows.
"""
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from bench_host import Host  # noqa: E402

# Tables the purge never empties.
KEPT = {"schema_migrations", "vault_meta", "vault_items", "vault_device", "vault_incoming"}


def fill(db, megabytes):
    """Requests in ten workspaces; outbox entries of w0 and of a vault scope."""
    con = sqlite3.connect(db)
    blob = "x" * 2000
    per_table = megabytes * 1024 * 1024 // (2 * len(blob))
    con.execute("BEGIN")
    con.executemany("INSERT INTO requests (id, workspace_id, collection_id, data, updated_at) "
                    "VALUES (?, ?, 'c1', ?, 1)", ((f"r{i}", f"w{i % 10}", blob) for i in range(per_table)))
    con.executemany("INSERT INTO workspaces (id, name, updated_at) VALUES (?, ?, 1)",
                    ((f"w{i}", f"W{i}") for i in range(10)))
    con.executemany("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
                    "VALUES (?, 'requests', ?, 'upsert', ?, 1)",
                    (("vault:v1" if i % 2 else "w0", f"r{i}", blob) for i in range(per_table)))
    con.commit()
    con.close()


def tool_statements(db, keep_local_only):
    con = sqlite3.connect(db)
    tables = [r[0] for r in con.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")]
    columns = {t: {r[1] for r in con.execute(f'PRAGMA table_info("{t}")')} for t in tables}
    con.close()
    lines = ["PRAGMA busy_timeout = 10000;", "BEGIN IMMEDIATE;"]
    if keep_local_only:
        lines += ["CREATE TEMP TABLE signout_keep (ws TEXT PRIMARY KEY);",
                  "INSERT OR IGNORE INTO temp.signout_keep (ws) SELECT DISTINCT workspace_id FROM extension_documents "
                  "WHERE workspace_id LIKE 'device:%';",
                  "INSERT OR IGNORE INTO temp.signout_keep (ws) SELECT DISTINCT workspace_id FROM outbox "
                  "WHERE workspace_id NOT LIKE 'vault:%';"]
    for t in tables:
        if t in KEPT:
            continue
        conditions = []
        if t in ("outbox", "sync_state"):
            conditions.append("workspace_id NOT LIKE 'vault:%'")
        if keep_local_only:
            if t == "workspaces":
                conditions.append("id NOT IN (SELECT ws FROM temp.signout_keep)")
            elif "workspace_id" in columns[t]:
                conditions.append("workspace_id NOT IN (SELECT ws FROM temp.signout_keep)")
        where = " WHERE " + " AND ".join(conditions) if conditions else ""
        lines.append(f'DELETE FROM "{t}"{where};')
    lines += ["COMMIT;"]
    if keep_local_only:
        lines.append("DROP TABLE IF EXISTS temp.signout_keep;")
    lines.append("VACUUM;")
    return "\n".join(lines) + "\n"


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    keep_local_only = "--keep-local-only" in sys.argv
    exe = args[0]
    megabytes = int(args[1]) if len(args) > 1 else 200
    rounds = int(args[2]) if len(args) > 2 else 3

    home = tempfile.mkdtemp(prefix="zolvet-purge-bench-")
    try:
        h = Host(exe, home)
        local = h.call("account_data_dir")
        h.close()
        seed = os.path.join(home, "seed.db")
        shutil.copy(os.path.join(local, "zolvet.db"), seed)
        fill(seed, megabytes)
        size = os.path.getsize(seed) / 1e6
        script = tool_statements(seed, keep_local_only)
        account = os.path.join(os.path.dirname(local), "u1")
        os.makedirs(account, exist_ok=True)

        host_times, tool_times = [], []
        h = Host(exe, home)
        h.call("account_data_dir")
        for _ in range(rounds):
            shutil.copy(seed, os.path.join(account, "zolvet.db"))
            subprocess.run(["sync"], check=True)
            start = time.perf_counter()
            try:
                h.call("account_data_purge", {"userId": "u1", "reason": "bench", "keepLocalOnly": keep_local_only})
            except RuntimeError as e:
                h.close()
                sys.exit(f"account_data_purge failed: {e}")
            host_times.append(time.perf_counter() - start)

            copy = os.path.join(home, "copy.db")
            shutil.copy(seed, copy)
            subprocess.run(["sync"], check=True)
            start = time.perf_counter()
            subprocess.run(["sqlite3", copy], input=script, text=True, check=True, capture_output=True)
            tool_times.append(time.perf_counter() - start)
            os.remove(copy)
        h.close()

        mode = "KeepLocalOnly" if keep_local_only else "Everything"
        host_s, tool_s = statistics.median(host_times), statistics.median(tool_times)
        print(f"account database {size:.0f} MB, mode {mode}, {rounds} rounds (median)")
        print(f"  account_data_purge through zolvet-host: {host_s:.2f} s")
        print(f"  sqlite3 tool, same statements + VACUUM: {tool_s:.2f} s")
        print(f"  ratio host/tool: {host_s / tool_s:.2f}x (goal <= 1.1x)")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
