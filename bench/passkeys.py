#!/usr/bin/python3
"""Passkey costs through zolvet-host (Release build), two figures:

 (a) passkey_import of 50 credentials into each of 20 logins, against a
     Python reference doing the same job on a copy of the database: read each
     P-256 key with python3-cryptography and write its PKCS#8 and SPKI forms,
     open the login, append the records, seal it again, write it in one
     sqlite3 transaction, then rewrite the snapshot file with fsync;
     goal: at most 0.7x.
 (b) passkey_list_for_item of a login with 5 passkey rows in a vault that
     also holds 10,000 passkey rows of other logins, against the same call
     without them; goal: at most 1.5x.

usage: bench/passkeys.py <path to zolvet-host> [logins=20] [per_login=50] [others=10000]
"""
import base64
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
import uuid
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "vault" / "crypto"))
import make_vectors as oracle  # noqa: E402
from bench_host import Host  # noqa: E402
from vault_items import PASSPHRASE, SCOPE, plant, write_atomic  # noqa: E402

COLUMNS = ("id, workspace_id, vault_id, item_type, name, idx, favorite, sync_mode, created_at, nonce, data, "
           "updated_at, version, deleted, server_seq")


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def credentials(n):
    out = []
    for _ in range(n):
        key = ec.generate_private_key(ec.SECP256R1())
        der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
        out.append({"credentialId": b64url(os.urandom(16)), "rpId": "example.com", "userHandle": b64url(b"u"),
                    "keyValue": b64url(der), "userName": "ann", "rpName": "Example"})
    return out


def reference_import(con, folder, vault_id, dek, login_id, entries):
    now = time.time()
    now_text = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now))
    records = []
    for e in entries:
        key = serialization.load_der_private_key(unb64url(e["keyValue"]), None)
        pkcs8 = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption())
        spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                             serialization.PublicFormat.SubjectPublicKeyInfo)
        records.append({"v": 1, "credentialId": e["credentialId"], "rpId": e["rpId"], "rpName": e["rpName"],
                        "userHandle": e["userHandle"], "userName": e["userName"], "userDisplayName": "", "alg": -7,
                        "privateKey": b64url(pkcs8), "publicKey": b64url(spki),
                        "aaguid": "00000000-0000-0000-0000-000000000000", "signCount": 0, "discoverable": True,
                        "backupEligible": True, "backupState": True, "prfSecret": b64url(os.urandom(32)),
                        "provider": "zolvet", "providerRef": None, "name": e["rpName"], "createdAt": now_text,
                        "updatedAt": now_text, "updatedAtMs": int(now * 1000), "lastUsedAt": None,
                        "lastUsedAtMs": None})
    aad = oracle.item_aad(vault_id, login_id)
    with con:
        nonce, data = con.execute("SELECT nonce, data FROM vault_items WHERE id = ?", (login_id,)).fetchone()
        login = json.loads(oracle.open_sealed(dek, aad, nonce, data))
        login.setdefault("passkeys", []).extend(records)
        fresh = os.urandom(12)
        sealed = AESGCM(dek).encrypt(fresh, json.dumps(login, separators=(",", ":")).encode(), aad)
        con.execute("UPDATE vault_items SET nonce = ?, data = ?, idx = ?, version = version + 1 WHERE id = ?",
                    (oracle.b64(fresh), oracle.b64(sealed), json.dumps({"passkeyCount": len(login["passkeys"])}),
                     login_id))
    cur = con.execute(f"SELECT {COLUMNS} FROM vault_items WHERE workspace_id = ? ORDER BY id", (SCOPE,))
    names = [d[0] for d in cur.description]
    text = json.dumps({"items": [dict(zip(names, r)) for r in cur]}, separators=(",", ":")).encode()
    write_atomic(os.path.join(folder, "vault.snapshot.json"), text)


def plant_rows(db, vault_id, dek, login_id, count):
    rows = []
    for _ in range(count):
        cid = b64url(os.urandom(16))
        row_id = str(uuid.uuid4())
        record = {"credentialId": cid, "rpId": "example.com", "loginId": login_id, "name": "n",
                  "privateKey": b64url(os.urandom(138))}
        sealed = oracle.seal(dek, os.urandom(12), oracle.item_aad(vault_id, row_id), record)
        rows.append((row_id, SCOPE, vault_id, json.dumps({"loginId": login_id, "rpId": "example.com"}),
                     sealed["n"], sealed["c"]))
    with sqlite3.connect(db) as con:
        con.executemany("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, idx, sync_mode, "
                        "created_at, nonce, data, updated_at) VALUES (?, ?, ?, 'passkey', '__passkey', ?, 'inherit', "
                        "'2026-12-17T10:00:00Z', ?, ?, 1)", rows)


def median_list(host, login_id, rounds=30):
    times = []
    for _ in range(rounds + 1):
        start = time.perf_counter()
        assert len(host.call("passkey_list_for_item", {"itemId": login_id})) == 5
        times.append(time.perf_counter() - start)
    return statistics.median(times[1:])


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    exe = argv[1]
    logins = int(argv[2]) if len(argv) > 2 else 20
    per_login = int(argv[3]) if len(argv) > 3 else 50
    others = int(argv[4]) if len(argv) > 4 else 10000
    home = tempfile.mkdtemp(prefix="passkeys-bench-")
    try:
        host = Host(exe, home)
        host.call("vault_status")
        folder = os.path.join(home, "data", "com.zolvet.app", "users", "_local")
        db = os.path.join(folder, "zolvet.db")
        vault_id, dek = str(uuid.uuid4()), os.urandom(32)
        plant(db, vault_id, dek, 0)
        host.call("vault_unlock_with_secret", {"secret": PASSPHRASE})
        ids = [host.call("vault_put_item", {"item": {"type": "password", "name": f"login {i}", "data": {}}})["id"]
               for i in range(logins + 1)]
        batches = [credentials(per_login) for _ in range(logins)]

        start = time.perf_counter()
        for login_id, batch in zip(ids, batches):
            assert host.call("passkey_import", {"itemId": login_id, "credentials": batch})["imported"] == per_login
        ours = time.perf_counter() - start

        ref_folder = os.path.join(home, "ref")
        os.makedirs(ref_folder)
        host.call("vault_lock")
        con = sqlite3.connect(os.path.join(ref_folder, "zolvet.db"), isolation_level="DEFERRED")
        with sqlite3.connect(db) as source:
            source.backup(con)
        con.execute("PRAGMA journal_mode = WAL")
        with con:
            con.execute("UPDATE vault_items SET idx = '{}'")
        # The same logins as before the import: the reference appends to empty lists.
        fresh_ids = ids[:logins]
        for login_id in fresh_ids:
            aad = oracle.item_aad(vault_id, login_id)
            sealed = oracle.seal(dek, os.urandom(12), aad, {})
            with con:
                con.execute("UPDATE vault_items SET nonce = ?, data = ? WHERE id = ?", (sealed["n"], sealed["c"],
                                                                                        login_id))
        start = time.perf_counter()
        for login_id, batch in zip(fresh_ids, batches):
            reference_import(con, ref_folder, vault_id, dek, login_id, batch)
        theirs = time.perf_counter() - start
        con.close()
        print(f"(a) passkey_import of {per_login} credentials into each of {logins} logins: zolvet-host "
              f"{ours * 1000 / logins:.1f} ms per login, Python reference {theirs * 1000 / logins:.1f} ms: "
              f"{ours / theirs:.2f}x (goal <= 0.7x)")

        host.call("vault_unlock_with_secret", {"secret": PASSPHRASE})
        target = ids[logins]
        plant_rows(db, vault_id, dek, target, 5)
        alone = median_list(host, target)
        for i in range(0, others, 1000):
            plant_rows(db, vault_id, dek, ids[i % logins], min(1000, others - i))
        crowded = median_list(host, target)
        print(f"(b) passkey_list_for_item of a login with 5 rows: {alone * 1000:.2f} ms alone, "
              f"{crowded * 1000:.2f} ms beside {others} other rows: {crowded / alone:.2f}x (goal <= 1.5x)")
        host.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
