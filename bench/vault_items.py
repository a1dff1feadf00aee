#!/usr/bin/python3
"""Vault item costs through zolvet-host (Release build), on a vault of 5,000
items of 1 KiB each, two figures:

 (a) 200 vault_put_item updates, one after the other, against a Python
     reference doing the same job on a copy of the same database: seal the
     data with python3-cryptography (AES-256-GCM), the UPSERT in its own
     sqlite3 transaction, then the snapshot rebuild (every row listed and
     written as JSON, the previous file copied to the backup first, both
     flushed with fsync and renamed into place); goal: at most 1.0x.
 (b) vault_list (round trip through the host) against `sqlite3 -json`
     selecting the same columns of the same rows; goal: at most 1.5x.

usage: bench/vault_items.py <path to zolvet-host> [items=5000] [updates=200]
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
import uuid
from pathlib import Path

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "vault" / "crypto"))
import make_vectors as oracle  # noqa: E402
from bench_host import Host  # noqa: E402

PASSPHRASE = "Quiet harbour lanterns 1987!"
WORDS = " ".join(Path("/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt").read_text().split()[:12])
SCOPE = "vault:local"
COLUMNS = ("id, workspace_id, vault_id, item_type, name, idx, favorite, sync_mode, created_at, nonce, data, "
           "updated_at, version, deleted, server_seq")
LIST_SQL = (f"SELECT {COLUMNS} FROM vault_items WHERE workspace_id = '{SCOPE}' AND deleted = 0 "
            "AND item_type != 'passkey'")


def item_data(i):
    return {"text": f"{i:06d}" + "x" * 1002}  # 1 KiB of compact JSON


def plant(db, vault_id, dek, count):
    block = {"v": 1, "keyCheck": oracle.key_check(vault_id, dek), "epoch": 1, "updatedAt": "2026-12-17T10:00:00Z",
             "wraps": {}}
    for kind, secret in (("pass", PASSPHRASE), ("recovery", WORDS)):
        block["wraps"][kind] = oracle.seal_wrap(1, 1, vault_id, kind, secret, dek, 8, 1, 1, "2026-12-17T10:00:00Z",
                                                os.urandom(16), os.urandom(12))
    ids = []
    with sqlite3.connect(db) as con:
        # sync_default "off": the timed writes queue nothing, as the reference does.
        con.execute("INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, sync_default, passkeys_enabled, "
                    "settings_extra, updated_at) VALUES (?, ?, 2, ?, 'off', 1, '{}', 1)",
                    (SCOPE, vault_id, json.dumps(block)))
        con.execute("INSERT INTO vault_incoming (item_id, source, data, updated_at, received_at) "
                    "VALUES ('__meta__', 'pull', '{}', 1, 1)")  # keeps the cheap wraps as they are
        rows = []
        for i in range(count):
            item_id = str(uuid.uuid4())
            ids.append(item_id)
            sealed = oracle.seal(dek, os.urandom(12), oracle.item_aad(vault_id, item_id), item_data(i))
            rows.append((item_id, SCOPE, vault_id, "note", f"item {i}", '{"folder":"bench"}', "inherit",
                         "2026-12-17T10:00:00Z", sealed["n"], sealed["c"], 1))
        con.executemany("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, idx, sync_mode, "
                        "created_at, nonce, data, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
    return ids


def write_atomic(path, data):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, path)


def reference_update(con, folder, vault_id, dek, item_id, data):
    """What one put does, in Python: seal, UPSERT in a transaction, snapshot with backup."""
    nonce = os.urandom(12)
    aad = oracle.item_aad(vault_id, item_id)
    sealed = AESGCM(dek).encrypt(nonce, json.dumps(data, separators=(",", ":")).encode(), aad)
    now = int(time.time() * 1000)
    with con:
        con.execute("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, idx, sync_mode, created_at, "
                    "nonce, data, updated_at, version) VALUES (?, ?, ?, 'note', 'n', '{}', 'inherit', 'c', ?, ?, ?, 1) "
                    "ON CONFLICT(id) DO UPDATE SET nonce = excluded.nonce, data = excluded.data, "
                    "updated_at = excluded.updated_at, version = vault_items.version + 1",
                    (item_id, SCOPE, vault_id, oracle.b64(nonce), oracle.b64(sealed), now))
    meta_cols = ("workspace_id, vault_id, version, kdf, sync_default, bridge_enabled, bridge_token_hash, "
                 "passkeys_enabled, passkey_approval, settings_extra, updated_at, rev, version_ctr, server_seq")
    cur = con.execute(f"SELECT {meta_cols} FROM vault_meta WHERE workspace_id = ?", (SCOPE,))
    names = [d[0] for d in cur.description]
    meta = dict(zip(names, cur.fetchone()))
    cur = con.execute(f"SELECT {COLUMNS} FROM vault_items WHERE workspace_id = ? ORDER BY id", (SCOPE,))
    names = [d[0] for d in cur.description]
    items = [dict(zip(names, r)) for r in cur]
    text = json.dumps({"meta": meta, "items": items}, separators=(",", ":"), ensure_ascii=False).encode()
    snap = os.path.join(folder, "vault.snapshot.json")
    try:
        with open(snap, "rb") as f:
            write_atomic(snap + ".bak", f.read())
    except FileNotFoundError:
        pass
    write_atomic(snap, text)


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    exe = argv[1]
    count = int(argv[2]) if len(argv) > 2 else 5000
    updates = int(argv[3]) if len(argv) > 3 else 200
    home = tempfile.mkdtemp(prefix="vault-items-bench-")
    try:
        host = Host(exe, home)
        host.call("vault_status")
        folder = os.path.join(home, "data", "com.zolvet.app", "users", "_local")
        db = os.path.join(folder, "zolvet.db")
        vault_id, dek = str(uuid.uuid4()), os.urandom(32)
        ids = plant(db, vault_id, dek, count)
        host.call("vault_unlock_with_secret", {"secret": PASSPHRASE})
        host.call("vault_put_item", {"item": {"id": ids[0], "type": "note", "name": "warm", "data": item_data(0)}})

        start = time.perf_counter()
        for i in range(updates):
            host.call("vault_put_item",
                      {"item": {"id": ids[i % count], "type": "note", "name": f"item {i}", "data": item_data(i)}})
        ours = time.perf_counter() - start

        ref_folder = os.path.join(home, "ref")
        os.makedirs(ref_folder)
        host.call("vault_lock")
        con = sqlite3.connect(os.path.join(ref_folder, "zolvet.db"), isolation_level="DEFERRED")
        with sqlite3.connect(db) as source:
            source.backup(con)
        con.execute("PRAGMA journal_mode = WAL")  # as the account database runs
        reference_update(con, ref_folder, vault_id, dek, ids[0], item_data(0))
        start = time.perf_counter()
        for i in range(updates):
            reference_update(con, ref_folder, vault_id, dek, ids[i % count], item_data(i))
        theirs = time.perf_counter() - start
        con.close()

        print(f"(a) {updates} vault_put_item updates on {count} items: zolvet-host {ours * 1000 / updates:.1f} ms "
              f"each, Python reference {theirs * 1000 / updates:.1f} ms each: {ours / theirs:.2f}x (goal <= 1.0x)")

        host.call("vault_unlock_with_secret", {"secret": PASSPHRASE})
        rounds = 20
        listed = []
        for _ in range(rounds + 1):
            start = time.perf_counter()
            assert len(host.call("vault_list")) == count
            listed.append(time.perf_counter() - start)
        cli = []
        for _ in range(rounds + 1):
            start = time.perf_counter()
            out = subprocess.run(["sqlite3", "-json", db, LIST_SQL], check=True, capture_output=True).stdout
            cli.append(time.perf_counter() - start)
            assert len(json.loads(out)) == count
        a, b = statistics.median(listed[1:]), statistics.median(cli[1:])
        print(f"(b) vault_list of {count} items: zolvet-host {a * 1000:.1f} ms, sqlite3 -json {b * 1000:.1f} ms: "
              f"{a / b:.2f}x (goal <= 1.5x)")
        host.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
