#!/usr/bin/python3
"""Applying staged vault rows through zolvet-host (Release build):

vault_sync_drain of N staged single-version item groups (1 KiB of data each,
sealed under the vault's key as another device would) against a Python
reference doing the same job on a copy of the database: per group, read its
staged rows, open data and metadata with python3-cryptography, insert the
item row, delete the staged rows, one sqlite3 transaction per group.
Goal: at most 0.7x. Also the longest workspace_db_get_pref answer seen
while the drain runs, which is how long the drain holds the account
database from one caller's point of view.

usage: bench/vault_sync_drain.py <path to zolvet-host> [groups=2000]
"""
import json
import os
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from vault_unlock import PASSPHRASE, Host, ms, pref_latencies  # noqa: E402
from vault_unlock import oracle  # noqa: E402


def item_payload(dek, vault_id, item_id, i):
    data = oracle.seal(dek, os.urandom(12), oracle.item_aad(vault_id, item_id), {"blob": "x" * 1000, "i": i})
    meta = oracle.seal(dek, os.urandom(12), oracle.item_meta_aad(vault_id, item_id),
                       {"type": "note", "name": f"n{i}", "rev": 1, "createdAt": "2026-12-17T10:00:00Z"})
    return json.dumps({"v": 1, "n": data["n"], "c": data["c"], "mn": meta["n"], "mc": meta["c"]})


def stage(con, vault_id, dek, count):
    rows = [(f"item{i:05d}", item_payload(dek, vault_id, f"item{i:05d}", i), vault_id, 1, 10 + i, i)
            for i in range(count)]
    con.executemany("INSERT INTO vault_incoming (item_id, source, deleted, data, vault_id, version, server_seq, "
                    "updated_at, received_at) VALUES (?, 'pull', 0, ?, ?, ?, ?, ?, 1)", rows)


def reference_drain(path, vault_id, dek):
    con = sqlite3.connect(path, isolation_level=None)
    # The account database's own settings, so both sides pay the same commits.
    con.execute("PRAGMA journal_mode = WAL")
    con.execute("PRAGMA synchronous = NORMAL")
    start = time.perf_counter()
    ids = [r[0] for r in con.execute("SELECT item_id FROM vault_incoming GROUP BY item_id ORDER BY MIN(seq)")]
    for item_id in ids:
        con.execute("BEGIN")
        rows = con.execute("SELECT seq, data, version, server_seq FROM vault_incoming WHERE item_id = ? "
                           "ORDER BY seq", (item_id,)).fetchall()
        seq, data, version, server_seq = rows[-1]
        payload = json.loads(data)
        json.loads(oracle.open_sealed(dek, oracle.item_aad(vault_id, item_id), payload["n"], payload["c"]))
        meta = json.loads(oracle.open_sealed(dek, oracle.item_meta_aad(vault_id, item_id), payload["mn"],
                                             payload["mc"]))
        con.execute("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, nonce, data, "
                    "updated_at, version, server_seq) VALUES (?, 'vault:local', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    (item_id, vault_id, meta["type"], meta["name"], meta["createdAt"], payload["n"], payload["c"],
                     int(time.time() * 1000), version, server_seq))
        con.executemany("DELETE FROM vault_incoming WHERE seq = ?", [(r[0],) for r in rows])
        con.execute("COMMIT")
    elapsed = time.perf_counter() - start
    con.close()
    return elapsed


def main():
    exe = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    with tempfile.TemporaryDirectory() as home:
        host = Host(exe, home)
        _, kit = host.call("vault_bootstrap_prepare", {"passphrase": PASSPHRASE, "confirm": PASSPHRASE})
        host.call("vault_bootstrap_commit", {"handle": kit["handle"]})
        host.call("vault_unlock_with_secret", {"secret": PASSPHRASE})
        with host.db() as con:
            vault_id, kdf = con.execute("SELECT vault_id, kdf FROM vault_meta").fetchone()
        dek = oracle.open_wrap(vault_id, "pass", 1, 1, json.loads(kdf)["wraps"]["pass"], PASSPHRASE)
        with host.db() as con:
            stage(con, vault_id, dek, count)
        copy = Path(home) / "reference.db"
        with host.db() as src, sqlite3.connect(copy) as dst:
            src.backup(dst)

        sent, q = host.send("vault_sync_drain")
        box = []
        lat = pref_latencies(host, lambda: box or (not q.empty() and box.append(q.get())))
        done, msg = box[0]
        assert msg.get("ok", {}).get("adopted") == count, msg
        drain = done - sent
        reference = reference_drain(copy, vault_id, dek)
        print(f"vault_sync_drain of {count} groups {ms(drain)}; Python reference {ms(reference)}; ratio "
              f"{drain / reference:.2f} (goal <= 0.7); longest get_pref answer during the drain "
              f"{ms(max(lat) if lat else 0)}")
        host.close()


if __name__ == "__main__":
    main()
