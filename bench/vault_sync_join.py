#!/usr/bin/python3
"""Joining a synced vault through zolvet-host (Release build), two figures:

 (a) vault_adopt_rekey over 5,000 items of 1 KiB (a key block re-keyed on
     another device, staged as the pull stages it) against a Python
     reference doing the same work: one Argon2id derivation at the block's
     costs (python3-argon2), every item opened and sealed again
     (python3-cryptography), the rows updated in one sqlite3 transaction;
     goal: at most 0.8x. Beside it, the longest answer of
     workspace_db_get_pref while the adoption runs, which bounds how long
     the adoption holds the account database.
 (b) vault_cold_start_unlock against the fake cloud against one derivation
     by Debian's `argon2` command at the stored costs; goal: at most 1.15x.

usage: bench/vault_sync_join.py <path to zolvet-host> [rounds=3]
"""
import json
import os
import queue
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "vault" / "crypto"))
sys.path.insert(0, str(ROOT / "tests" / "support"))
import make_chain_vectors as chain  # noqa: E402
import make_vectors as oracle  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from fake_cloud import FakeCloud  # noqa: E402

OLD, NEW = "Quiet harbour lanterns 1987!", "Copper kettles whistle at 0600!"
WORDS = " ".join(Path("/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt").read_text().split()[:12])
ITEMS, ITEM_BYTES = 5000, 1024
STRONG = (65536, 3, 1)  # the costs the program writes: 64 MiB, 3 passes, 1 lane


class Host:
    def __init__(self, exe, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CONFIG_HOME=home + "/c",
                   XDG_CACHE_HOME=home + "/k")
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.n = 0
        self.lock = threading.Lock()
        self.waiters = {}
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            msg = json.loads(line)
            if "id" in msg:
                self.waiters.pop(msg["id"]).put(msg)
            else:
                self.events.put(msg)

    def call(self, cmd, args=None, timeout=600):
        q = queue.Queue()
        with self.lock:
            self.n += 1
            self.waiters[self.n] = q
            self.p.stdin.write(json.dumps({"id": self.n, "cmd": cmd, "args": args or {}}) + "\n")
            self.p.stdin.flush()
        msg = q.get(timeout=timeout)
        if "err" in msg:
            raise RuntimeError(f"{cmd}: {msg['err']}")
        return msg["ok"]

    def wait_event(self, name, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            msg = self.events.get(timeout=max(0.1, deadline - time.monotonic()))
            if msg.get("event") == name:
                return msg

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def block(vault_id, key, epoch, passphrase, costs, older=None):
    """A key block for `key` at `epoch`; with `older` = (epoch, key) it is a
    re-key: the older key sealed under this one and the proof linking them."""
    m, t, p = costs
    version = 2 if epoch > 1 else 1
    created = "2026-12-17T10:00:00Z"
    out = {"v": version, "keyCheck": oracle.key_check(vault_id, key), "epoch": epoch, "updatedAt": created,
           "wraps": {}}
    for kind, secret in (("pass", passphrase), ("recovery", WORDS)):
        out["wraps"][kind] = oracle.seal_wrap(version, epoch, vault_id, kind, secret, key, m, t, p, created,
                                              os.urandom(16), os.urandom(12))
    if older:
        frm, old_key = older
        nonce = os.urandom(12)
        ct = AESGCM(key).encrypt(nonce, old_key, chain.prev_key_aad(vault_id, frm, epoch))
        check = out["keyCheck"]
        out["prev"] = [{"from": frm, "to": epoch, "nonce": oracle.b64(nonce), "ct": oracle.b64(ct), "at": created}]
        out["rekeyProof"] = [{"from": frm, "epoch": epoch, "keyCheck": check,
                              "proof": chain.rekey_proof(old_key, vault_id, frm, epoch, check)}]
    return out


def meta_payload(key, vault_id, kdf):
    s = oracle.seal(key, os.urandom(12), oracle.settings_aad(vault_id, kdf), {"syncDefault": "on"})
    return json.dumps({"v": 1, "kdf": kdf, "sn": s["n"], "sc": s["c"]})


def plant_items(con, vault_id, key):
    rows = []
    for i in range(ITEMS):
        item_id = f"item-{i:05d}"
        sealed = oracle.seal(key, os.urandom(12), oracle.item_aad(vault_id, item_id), {"text": "x" * ITEM_BYTES})
        rows.append((item_id, "vault:local", vault_id, sealed["n"], sealed["c"], i + 1))
    # Acknowledged by the cloud already: nothing is queued, as on a device in sync.
    con.executemany("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, nonce, data, "
                    "updated_at, server_seq) VALUES (?, ?, ?, 'note', 'n', 'now', ?, ?, 1, ?)", rows)


def python_reference(db, vault_id, old_key, new_kdf):
    """The adoption's work in Python: one derivation, every item re-sealed,
    one transaction."""
    wrap = new_kdf["wraps"]["pass"]
    start = time.perf_counter()
    new_key = oracle.open_wrap(vault_id, "pass", 2, new_kdf["epoch"], wrap, NEW)
    con = sqlite3.connect(db)
    old, new = AESGCM(old_key), AESGCM(new_key)
    updates = []
    for item_id, n, c in con.execute("SELECT id, nonce, data FROM vault_items WHERE deleted = 0"):
        aad = oracle.item_aad(vault_id, item_id)
        plain = old.decrypt(oracle.unb64(n), oracle.unb64(c), aad)
        nonce = os.urandom(12)
        updates.append((oracle.b64(nonce), oracle.b64(new.encrypt(nonce, plain, aad)), item_id))
    with con:
        con.executemany("UPDATE vault_items SET nonce = ?, data = ? WHERE id = ?", updates)
    con.close()
    return time.perf_counter() - start


def longest_pref_answer(host, stop):
    longest = 0.0
    while not stop.is_set():
        t = time.perf_counter()
        host.call("workspace_db_get_pref", {"workspaceId": "bench", "key": "k"})
        longest = max(longest, time.perf_counter() - t)
    return longest


def adopt_round(exe):
    home = tempfile.mkdtemp(prefix="zv-adopt-")
    try:
        host = Host(exe, home)
        host.call("vault_status")
        db = Path(home) / "d" / "com.zolvet.app" / "users" / "_local" / "zolvet.db"
        vault_id = str(uuid.uuid4())
        k1, k2 = os.urandom(32), os.urandom(32)
        old_kdf = block(vault_id, k1, 1, OLD, (8, 1, 1))  # cheap: the unlock before is not measured
        new_kdf = block(vault_id, k2, 2, NEW, STRONG, older=(1, k1))
        with sqlite3.connect(db, timeout=30) as con:
            con.execute("INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, sync_default, "
                        "passkeys_enabled, settings_extra, updated_at, server_seq) VALUES ('vault:local', ?, 2, ?, 'on', 1, "
                        "'{}', 1, 1)", (vault_id, json.dumps(old_kdf)))
            plant_items(con, vault_id, k1)
            # Staged, the block also holds back the unlock's strengthening of the cheap wraps.
            con.execute("INSERT INTO vault_incoming (item_id, source, data, updated_at, received_at) "
                        "VALUES ('__meta__', 'pull', ?, 2, 2)", (meta_payload(k2, vault_id, new_kdf),))
        reference_db = Path(home) / "reference.db"
        shutil.copy(db, reference_db)
        host.call("vault_unlock_with_secret", {"secret": OLD})

        stop = threading.Event()
        result = {}
        watcher = threading.Thread(target=lambda: result.setdefault("longest", longest_pref_answer(host, stop)))
        watcher.start()
        start = time.perf_counter()
        host.call("vault_adopt_rekey", {"secret": NEW})
        ours = time.perf_counter() - start
        stop.set()
        watcher.join()
        with sqlite3.connect(db, timeout=30) as con:
            epoch = json.loads(con.execute("SELECT kdf FROM vault_meta").fetchone()[0])["epoch"]
        assert epoch == 2
        host.close()
        reference = python_reference(reference_db, vault_id, k1, new_kdf)
        return ours, reference, result["longest"]
    finally:
        shutil.rmtree(home, ignore_errors=True)


def cold_start_rounds(exe, rounds):
    home = tempfile.mkdtemp(prefix="zv-cold-")
    try:
        with FakeCloud() as cloud:
            cloud.add_token("tok", "u1")
            host = Host(exe, home)
            host.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "bench", "userId": "u1"})
            host.wait_event("sync:db-switched")
            vault_id, key = str(uuid.uuid4()), os.urandom(32)
            kdf = block(vault_id, key, 1, OLD, STRONG)
            cloud.scope("vault", "u1").meta = {"found": True, "vault_id": vault_id,
                                               "payload": meta_payload(key, vault_id, kdf), "version": 1,
                                               "server_seq": 1}
            ours = []
            for _ in range(rounds):
                start = time.perf_counter()
                host.call("vault_cold_start_unlock", {"secret": OLD})
                ours.append(time.perf_counter() - start)
            host.close()
        m, t, p = STRONG
        cli = []
        for _ in range(rounds):
            start = time.perf_counter()
            subprocess.run(["argon2", "benchsaltbenchsalt", "-id", "-k", str(m), "-t", str(t), "-p", str(p), "-l",
                            "32", "-r"], input=OLD.encode(), stdout=subprocess.DEVNULL, check=True)
            cli.append(time.perf_counter() - start)
        return statistics.median(ours), statistics.median(cli)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    exe = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    adopt = [adopt_round(exe) for _ in range(rounds)]
    ours = statistics.median(a[0] for a in adopt)
    reference = statistics.median(a[1] for a in adopt)
    longest = max(a[2] for a in adopt)
    print(f"(a) vault_adopt_rekey, {ITEMS} items of {ITEM_BYTES} B: {ours * 1000:.0f} ms; Python reference "
          f"{reference * 1000:.0f} ms; ratio {ours / reference:.2f} (goal <= 0.8); longest get_pref answer "
          f"meanwhile {longest * 1000:.0f} ms")
    cold, cli = cold_start_rounds(exe, rounds)
    print(f"(b) vault_cold_start_unlock: {cold * 1000:.0f} ms; argon2 command {cli * 1000:.0f} ms; "
          f"ratio {cold / cli:.2f} (goal <= 1.15)")


if __name__ == "__main__":
    main()
