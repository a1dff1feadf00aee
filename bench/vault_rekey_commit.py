#!/usr/bin/python3
"""Re-key and master-password change cost through zolvet-host (Release build):

 (a) vault_master_rekey_commit on a vault of N items of 1 KiB against a Python
     reference doing the same transaction on a copy of the database (open and
     re-seal every item with python3-cryptography, update the rows, queue the
     outbox entries, one sqlite3 transaction); goal: at most 1.0x. Also the
     longest workspace_db_get_pref answer during the commit, which bounds how
     long the commit holds the account database.
 (b) vault_master_change against its floor measured with Debian's `argon2`
     command: four derivations at the stored wrap's costs plus one 64 MiB
     single-pass run (the cost calibration); goal: at most 1.2x.

usage: bench/vault_rekey_commit.py <path to zolvet-host> [items=5000]
"""
import json
import os
import sqlite3
import sys
import tempfile
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from vault_unlock import PASSPHRASE, WORDS, Host, argon2_once, ms, pref_latencies  # noqa: E402
from vault_unlock import oracle  # noqa: E402

OTHER = "Copper kettles whistle at 0600!"


def plant_items(con, vault_id, dek, count):
    now = int(time.time() * 1000)
    rows = []
    for i in range(count):
        item_id = str(uuid.uuid4())
        sealed = oracle.seal(dek, os.urandom(12), oracle.item_aad(vault_id, item_id), {"blob": "x" * 1000, "i": i})
        rows.append((item_id, "vault:local", vault_id, "note", f"n{i}", "now", sealed["n"], sealed["c"], now))
    con.executemany("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, nonce, data, "
                    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)


def reference_rekey(path, vault_id, old_dek):
    """The commit's transaction in Python, timed."""
    con = sqlite3.connect(path, isolation_level=None)
    new_dek = os.urandom(32)
    start = time.perf_counter()
    con.execute("BEGIN")
    con.execute("DELETE FROM outbox WHERE workspace_id = 'vault:local' AND entity_type = 'vault_records' "
                "AND op = 'upsert'")
    ids = [r[0] for r in con.execute("SELECT id FROM vault_items WHERE workspace_id = 'vault:local' AND deleted = 0 "
                                     "AND data IS NOT NULL ORDER BY id")]
    for item_id in ids:
        nonce, data = con.execute("SELECT nonce, data FROM vault_items WHERE id = ?", (item_id,)).fetchone()
        aad = oracle.item_aad(vault_id, item_id)
        value = json.loads(oracle.open_sealed(old_dek, aad, nonce, data))
        sealed = oracle.seal(new_dek, os.urandom(12), aad, value)
        con.execute("UPDATE vault_items SET nonce = ?, data = ? WHERE id = ?", (sealed["n"], sealed["c"], item_id))
        con.execute("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
                    "VALUES ('vault:local', 'vault_records', ?, 'upsert', ?, 0)",
                    (item_id, json.dumps({"n": sealed["n"], "c": sealed["c"]})))
    con.execute("COMMIT")
    elapsed = time.perf_counter() - start
    con.close()
    return elapsed


def main():
    exe = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    with tempfile.TemporaryDirectory() as home:
        host = Host(exe, home)
        _, kit = host.call("vault_bootstrap_prepare", {"passphrase": PASSPHRASE, "confirm": PASSPHRASE})
        host.call("vault_bootstrap_commit", {"handle": kit["handle"]})
        host.call("vault_unlock_with_secret", {"secret": PASSPHRASE})
        with host.db() as con:
            vault_id, kdf = con.execute("SELECT vault_id, kdf FROM vault_meta").fetchone()
        block = json.loads(kdf)
        wrap = block["wraps"]["pass"]
        dek = oracle.open_wrap(vault_id, "pass", 1, 1, wrap, PASSPHRASE)

        # (b) master change, there and back.
        changes = []
        for current, nxt in ((PASSPHRASE, OTHER), (OTHER, PASSPHRASE)):
            args = {"current": current, "next": nxt, "confirm": nxt, "rotateRecovery": False}
            changes.append(host.call("vault_master_change", args)[0])
        floor = 4 * argon2_once(wrap["mCostKib"], wrap["tCost"]) + argon2_once(65536, 1)
        change = min(changes)
        print(f"(b) vault_master_change {ms(change)}; floor (4 derivations at {wrap['mCostKib']} KiB / "
              f"{wrap['tCost']} passes + one 64 MiB pass) {ms(floor)}; ratio {change / floor:.2f} (goal <= 1.2)")

        # (a) re-key commit against the reference on a copy of the same database.
        with host.db() as con:
            plant_items(con, vault_id, dek, count)
            con.execute("DELETE FROM outbox")
        _, kit = host.call("vault_master_rekey_prepare", {"current": PASSPHRASE, "next": OTHER, "confirm": OTHER})
        copy = Path(home) / "reference.db"
        with host.db() as src, sqlite3.connect(copy) as dst:
            src.backup(dst)
        sent, q = host.send("vault_master_rekey_commit", {"handle": kit["handle"]})
        box = []
        lat = pref_latencies(host, lambda: box or (not q.empty() and box.append(q.get())))
        done, msg = box[0]
        assert "ok" in msg, msg
        commit = done - sent
        reference = reference_rekey(copy, vault_id, dek)
        print(f"(a) vault_master_rekey_commit of {msg['ok']['items']} items {ms(commit)}; Python reference "
              f"{ms(reference)}; ratio {commit / reference:.2f} (goal <= 1.0); longest get_pref answer during the "
              f"commit {ms(max(lat) if lat else 0)}")
        host.close()


if __name__ == "__main__":
    main()
