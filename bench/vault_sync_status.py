#!/usr/bin/python3
"""Vault sync status costs (Release build), on an enrolled vault of 5,000
items with 2,000 staged rows of 2 KiB, 1,000 queued vault records and 200
records listed as too large, two figures:

 (a) the median of 200 vault_sync_status round trips through zolvet-host,
     against Python's sqlite3 running the same statements on one open
     connection (with the JSON reading of each staged payload that the
     newer-build test does, and the answer written as JSON); goal: at most
     1.5x.
 (b) the push gate (bench's vault_sync_gate_bench, on the same database),
     against Python doing the same scan: sqlite3 plus json.loads of each
     staged payload; goal: at most 0.5x.

usage: bench/vault_sync_status.py <zolvet-host> <vault_sync_gate_bench> [items=5000] [staged=2000]
       [queued=1000] [oversize=200] [rounds=200]
"""
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_host import Host  # noqa: E402

SCOPE = "vault:u1"


def payload(i):
    text = json.dumps({"v": 2, "n": "A" * 16, "c": f"{i:06d}" + "B" * 1400, "mn": "C" * 16, "mc": "D" * 500})
    return text[:2048] if len(text) > 2048 else text


def plant(db, items, staged, queued, oversize):
    vault_id = str(uuid.uuid4())
    block = {"v": 1, "keyCheck": "k" * 44, "epoch": 1, "updatedAt": "2026-12-17T10:00:00Z",
             "wraps": {"pass": {"createdAt": "2026-12-17T10:00:00Z"}}}
    with sqlite3.connect(db) as con:
        con.execute("INSERT INTO vault_device (key, value) VALUES ('scope_id', ?), ('migrated_from', ?), "
                    "('last_synced_at', '1700000000000'), ('oversize_items', ?)",
                    (SCOPE, vault_id, json.dumps({f"big{i}": 90001 + i for i in range(oversize)})))
        con.execute("INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, updated_at) VALUES (?, ?, 2, ?, 1)",
                    (SCOPE, vault_id, json.dumps(block)))
        con.execute("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES (?, 'cloud', '12345')", (SCOPE,))
        con.executemany("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, nonce, data, "
                        "updated_at) VALUES (?, ?, ?, 'note', 'n', 'c', 'n', 'd', 1)",
                        [(str(uuid.uuid4()), SCOPE, vault_id) for _ in range(items)])
        con.executemany("INSERT INTO vault_incoming (item_id, source, data, vault_id, updated_at, received_at) "
                        "VALUES (?, 'pull', ?, ?, 1, ?)",
                        [(f"item{i % (staged // 2 or 1)}", payload(i), vault_id, 1000 + i) for i in range(staged)])
        con.executemany("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
                        "VALUES (?, 'vault_records', ?, 'upsert', ?, 1)",
                        [(SCOPE, f"q{i}", json.dumps({"set": {"payload": payload(i), "vault_id": vault_id}}))
                         for i in range(queued)])


def newer(is_meta, text):
    try:
        value = json.loads(text)
    except ValueError:
        return False
    if not isinstance(value, dict):
        return False
    v = value.get("v")
    if isinstance(v, int) and not isinstance(v, bool) and v > (1 if is_meta else 2):
        return True
    kdf = value.get("kdf") if is_meta else None
    kv = kdf.get("v") if isinstance(kdf, dict) else None
    return isinstance(kv, int) and not isinstance(kv, bool) and kv > 2


def reference_scan(con, vault_id):
    """The gate's scan: every staged id in order of arrival, its rows, each payload read."""
    ids = [r[0] for r in con.execute("SELECT item_id FROM vault_incoming GROUP BY item_id ORDER BY MIN(seq)")]
    held, meta = set(), False
    for item_id in ids:
        for deleted, data, vid in con.execute(
                "SELECT deleted, data, vault_id FROM vault_incoming WHERE item_id = ? ORDER BY seq", (item_id,)):
            if deleted or (vid is not None and vid != vault_id):
                continue
            if newer(item_id == "__meta__", data):
                if item_id == "__meta__":
                    meta = True
                else:
                    held.add(item_id)
    return held, meta


def reference_gate(con):
    scope = (con.execute("SELECT value FROM vault_device WHERE key = 'scope_id'").fetchone() or ["vault:local"])[0]
    row = con.execute("SELECT vault_id, kdf FROM vault_meta WHERE workspace_id = ?", (scope,)).fetchone()
    if row and row[1] and newer(False, row[1]):
        return "update"
    return reference_scan(con, row[0] if row else None)


def reference_status(con):
    get = lambda key: (con.execute("SELECT value FROM vault_device WHERE key = ?", (key,)).fetchone() or [None])[0]
    scope = get("scope_id") or "vault:local"
    vault_id, kdf = con.execute("SELECT vault_id, kdf FROM vault_meta WHERE workspace_id = ?", (scope,)).fetchone()
    block = json.loads(kdf)
    reference_scan(con, vault_id)
    pending = con.execute("SELECT COUNT(*) FROM outbox WHERE workspace_id = ? AND entity_type = 'vault_records'",
                          (scope,)).fetchone()[0]
    cursor = con.execute("SELECT pull_cursor FROM sync_state WHERE workspace_id = ? AND target = 'cloud'",
                         (scope,)).fetchone()
    oversize = json.loads(get("oversize_items") or "{}")
    transport = get("last_transport_error")
    staged_meta = con.execute("SELECT seq, deleted, data FROM vault_incoming WHERE item_id = '__meta__' "
                              "ORDER BY seq").fetchall()
    meta_queued = con.execute("SELECT EXISTS(SELECT 1 FROM outbox WHERE entity_type = 'vault_records' "
                              "AND entity_id = '__meta__' AND op = 'upsert')").fetchone()[0]
    oldest = con.execute("SELECT MIN(received_at) FROM vault_incoming").fetchone()[0]
    items = [{"id": k, "bytes": v} for k, v in oversize.items()]
    return json.dumps({
        "eligible": False, "ineligibleReason": "vault_locked", "migrated": get("migrated_from") is not None,
        "enrolled": get("scope_id") is not None, "scopeId": scope, "vaultId": vault_id,
        "mirrorRows": con.execute("SELECT COUNT(*) FROM vault_items WHERE workspace_id = ? AND deleted = 0",
                                  (scope,)).fetchone()[0],
        "staged": con.execute("SELECT COUNT(*) FROM vault_incoming").fetchone()[0],
        "stagedOldestAgeMs": int(time.time() * 1000) - oldest, "pending": pending,
        "pullCursor": int(cursor[0]) if cursor else 0, "oversizeItems": items,
        "lastError": f"{items[0]['id']} is {items[0]['bytes']} bytes" if items else transport,
        "lastSyncedAt": int(get("last_synced_at")), "keyEpoch": block["epoch"],
        "passphraseSetAt": block["wraps"]["pass"]["createdAt"], "updateRequired": False,
        "rekey": None if not staged_meta else None, "rekeyPush": get("rekey_push_blocked") if meta_queued else None,
    }, separators=(",", ":"))


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    exe, gate_exe = argv[1], argv[2]
    items, staged, queued, oversize, rounds = [int(a) for a in argv[3:8]] + [5000, 2000, 1000, 200, 200][len(argv[3:8]):]
    home = tempfile.mkdtemp(prefix="vault-sync-status-bench-")
    host = Host(exe, home)
    host.call("vault_status")
    db = os.path.join(home, "data", "com.zolvet.app", "users", "_local", "zolvet.db")
    plant(db, items, staged, queued, oversize)
    host.call("vault_sync_status")  # warm

    ours = [host.call_ok("vault_sync_status", {})[0] for _ in range(rounds)]
    con = sqlite3.connect(db)
    ref = []
    for _ in range(rounds):
        start = time.perf_counter()
        reference_status(con)
        ref.append(time.perf_counter() - start)
    a_ours, a_ref = statistics.median(ours), statistics.median(ref)
    print(f"(a) vault_sync_status: {a_ours * 1000:.2f} ms vs Python sqlite3 {a_ref * 1000:.2f} ms "
          f"= {a_ours / a_ref:.2f}x (goal <= 1.5x)")

    gate_rounds = max(rounds // 4, 5)
    out = subprocess.run([gate_exe, db, str(gate_rounds)], check=True, capture_output=True, text=True).stdout.split()
    b_ours = float(out[0]) / 1000
    ref = []
    for _ in range(gate_rounds):
        start = time.perf_counter()
        reference_gate(con)
        ref.append(time.perf_counter() - start)
    b_ref = statistics.median(ref)
    print(f"(b) push gate: {b_ours * 1000:.2f} ms vs Python scan {b_ref * 1000:.2f} ms "
          f"= {b_ours / b_ref:.2f}x (goal <= 0.5x)")
    host.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
