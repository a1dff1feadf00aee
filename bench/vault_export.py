#!/usr/bin/python3
"""The vault's sealed export through zolvet-host (Release build):

 (a) vault_export_data "encrypted" of a vault of 2,000 items of 1 KiB each,
     against its floor: Debian's argon2 command at the export's costs, one
     64 MiB single-pass run (the calibration) plus one run at the
     envelope's tCost; goal: at most 1.15 x the floor (medians).
 (c) vault_export_unseal of an envelope at 262,144 KiB, 24 passes, 16 lanes
     (sealed here with python3-argon2): its time and the host's peak memory.

usage: bench/vault_export.py <path to zolvet-host> [items=2000] [runs=5]
"""
import base64
import json
import sqlite3
import uuid
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from bench_host import TimedHost  # noqa: E402
from vault_fixtures import SCOPE, oracle, weak_block  # noqa: E402

from argon2.low_level import Type, hash_secret_raw  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

PASSPHRASE = "Quiet harbour lanterns 1987!"
EXPORT_PASSWORD = "export password 42"


def argon2_cli_seconds(m_kib, t, p):
    """One run of Debian's argon2 command (m as a power of two KiB)."""
    log2 = m_kib.bit_length() - 1
    assert 1 << log2 == m_kib
    started = time.perf_counter()
    subprocess.run(["argon2", "benchsaltbenchsalt", "-id", "-m", str(log2), "-t", str(t), "-p", str(p), "-r"],
                   input=EXPORT_PASSWORD.encode(), stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - started


def seal(document, m, t, p):
    salt, nonce = os.urandom(16), os.urandom(12)
    key = hash_secret_raw(EXPORT_PASSWORD.encode(), salt, time_cost=t, memory_cost=m, parallelism=p, hash_len=32,
                          type=Type.ID, version=19)
    ct = AESGCM(key).encrypt(nonce, document.encode(), b"zolvet-vault-export-v1")
    return json.dumps({"format": "zolvet-vault-export", "version": 1,
                       "kdf": {"algo": "argon2id", "salt": base64.b64encode(salt).decode(), "mCostKib": m,
                               "tCost": t, "pCost": p},
                       "nonce": base64.b64encode(nonce).decode(), "ct": base64.b64encode(ct).decode()})


def main(argv):
    exe = argv[1]
    items = int(argv[2]) if len(argv) > 2 else 2000
    runs = int(argv[3]) if len(argv) > 3 else 5
    with tempfile.TemporaryDirectory() as home:
        host = TimedHost(exe, Path(home))
        try:
            # The items are planted under a data key known here, which is
            # quicker than 2,000 puts and leaves the export's work the same.
            host.call_ok("vault_status", {})
            vault_id, dek = str(uuid.uuid4()), os.urandom(32)
            words = " ".join(["abandon"] * 11 + ["about"])
            con = sqlite3.connect(host.data / "users" / "_local" / "zolvet.db", timeout=30)
            with con:
                con.execute("INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, sync_default, "
                            "passkeys_enabled, settings_extra, updated_at) VALUES (?, ?, 2, ?, 'on', 1, '{}', 1)",
                            (SCOPE, vault_id, json.dumps(weak_block(vault_id, dek, PASSPHRASE, words))))
                for i in range(items):
                    item_id = str(uuid.uuid4())
                    data = {"text": "x" * 1000, "n": i}
                    sealed = oracle.seal(dek, os.urandom(12), oracle.item_aad(vault_id, item_id), data)
                    con.execute("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, "
                                "nonce, data, updated_at) VALUES (?, ?, ?, 'note', ?, 'now', ?, ?, 1)",
                                (item_id, SCOPE, vault_id, f"note {i}", sealed["n"], sealed["c"]))
            con.close()
            host.call_ok("vault_unlock_with_secret", {"secret": PASSPHRASE})
            export_times, t_costs = [], []
            for _ in range(runs):
                ticket = host.call_ok("vault_export_authorize", {"secret": PASSPHRASE})[1]
                elapsed, envelope = host.call_ok("vault_export_data", {"format": "encrypted", "ticket": ticket,
                                                                       "password": EXPORT_PASSWORD})
                export_times.append(elapsed)
                t_costs.append(json.loads(envelope)["kdf"]["tCost"])
            floors = [argon2_cli_seconds(65536, 1, 1) + argon2_cli_seconds(65536, t, 1) for t in t_costs]
            export_ms, floor_ms = statistics.median(export_times) * 1000, statistics.median(floors) * 1000
            print(f"(a) encrypted export of {items} items: {export_ms:.0f} ms (tCost {t_costs}); "
                  f"argon2 floor {floor_ms:.0f} ms; ratio {export_ms / floor_ms:.3f} (goal <= 1.15)")

            document = json.dumps({"version": 1, "exportedAt": "2026-12-18T10:00:00Z", "items": []}, indent=2)
            envelope = seal(document, 262144, 24, 16)
            before = host.peak_rss_mib()
            elapsed, opened = host.call_ok("vault_export_unseal", {"content": envelope, "password": EXPORT_PASSWORD})
            assert opened == document
            print(f"(c) unseal at 262144 KiB, 24 passes, 16 lanes: {elapsed * 1000:.0f} ms; "
                  f"host peak RSS {before:.0f} -> {host.peak_rss_mib():.0f} MiB")
        finally:
            host.close()


if __name__ == "__main__":
    main(sys.argv)
