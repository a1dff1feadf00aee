#!/usr/bin/python3
"""Unlock cost through zolvet-host (Release build), two figures:

 (a) the round trip of vault_unlock_with_secret (a locked vault, the
     passphrase) against one Argon2id derivation at the stored wrap's costs
     by Debian's `argon2` command; goal: at most 1.1x.
 (b) the latency of workspace_db_get_pref while an unlock derives, against
     idle; goal: at most 2x. The same is measured during an unlock that
     re-wraps a weak wrap: its longest get_pref answer bounds the longest
     hold of the account-database lock by that unlock.

usage: bench/vault_unlock.py <path to zolvet-host> [rounds=5]
"""
import json
import os
import queue
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "vault" / "crypto"))
import make_vectors as oracle  # noqa: E402

PASSPHRASE = "Quiet harbour lanterns 1987!"
WORDS = Path("/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt").read_text().split()


class Host:
    def __init__(self, exe, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CONFIG_HOME=home + "/c",
                   XDG_CACHE_HOME=home + "/k")
        self.home = home
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.n = 0
        self.lock = threading.Lock()
        self.waiters = {}
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            msg = json.loads(line)
            if "id" in msg:
                self.waiters.pop(msg["id"]).put((time.perf_counter(), msg))

    def send(self, cmd, args=None):
        q = queue.Queue()
        with self.lock:
            self.n += 1
            self.waiters[self.n] = q
            sent = time.perf_counter()
            self.p.stdin.write(json.dumps({"id": self.n, "cmd": cmd, "args": args or {}}) + "\n")
            self.p.stdin.flush()
        return sent, q

    def call(self, cmd, args=None):
        sent, q = self.send(cmd, args)
        done, msg = q.get(timeout=120)
        if "err" in msg:
            raise RuntimeError(f"{cmd}: {msg['err']}")
        return done - sent, msg["ok"]

    def db(self):
        return sqlite3.connect(Path(self.home) / "d" / "com.zolvet.app" / "users" / "_local" / "zolvet.db", timeout=10)

    def close(self):
        self.p.stdin.close()
        self.p.wait(60)


def argon2_once(m_kib, t):
    start = time.perf_counter()
    subprocess.run(["argon2", "benchsalt16bytes", "-id", "-t", str(t), "-k", str(m_kib), "-p", "1", "-l", "32", "-r"],
                   input=PASSPHRASE.encode(), check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def pref_latencies(host, until):
    """get_pref round trips, one after the other, until `until()` is true."""
    out = []
    while not until():
        elapsed, _ = host.call("workspace_db_get_pref", {"workspaceId": "bench", "key": "k"})
        out.append(elapsed)
    return out


def during_unlock(host, secret):
    sent, q = host.send("vault_unlock_with_secret", {"secret": secret})
    box = []
    lat = pref_latencies(host, lambda: box or (not q.empty() and box.append(q.get())))
    done, msg = box[0]
    assert "ok" in msg, msg
    return done - sent, lat


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def main():
    exe = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as home:
        host = Host(exe, home)
        host.call("vault_bootstrap_prepare", {"passphrase": PASSPHRASE, "confirm": PASSPHRASE})
        _, kit = host.call("vault_bootstrap_prepare", {"passphrase": PASSPHRASE, "confirm": PASSPHRASE})
        host.call("vault_bootstrap_commit", {"handle": kit["handle"]})
        with host.db() as con:
            wrap = json.loads(con.execute("SELECT kdf FROM vault_meta").fetchone()[0])["wraps"]["pass"]
        m, t = wrap["mCostKib"], wrap["tCost"]

        unlocks, derives = [], []
        for _ in range(rounds):
            host.call("vault_lock")
            unlocks.append(host.call("vault_unlock_with_secret", {"secret": PASSPHRASE})[0])
            derives.append(argon2_once(m, t))
        u, d = statistics.median(unlocks), statistics.median(derives)
        print(f"(a) stored costs m={m} KiB t={t}: unlock round trip {ms(u)}, argon2 command {ms(d)}, ratio {u / d:.2f}")

        idle = [host.call("workspace_db_get_pref", {"workspaceId": "bench", "key": "k"})[0]
                for _ in range(50 * rounds)]
        busy = []
        for _ in range(rounds):
            host.call("vault_lock")
            busy += during_unlock(host, PASSPHRASE)[1]
        i50, b50 = statistics.median(idle), statistics.median(busy)
        print(f"(b) get_pref idle median {ms(i50)} max {ms(max(idle))}; during unlock median {ms(b50)} "
              f"max {ms(max(busy))} ({len(busy)} calls); median ratio {b50 / i50:.2f}")
        host.close()

    with tempfile.TemporaryDirectory() as home:
        host = Host(exe, home)
        host.call("vault_status")
        vault_id = str(uuid.uuid4())
        dek = os.urandom(32)
        created = "2026-12-17T10:00:00Z"
        block = {"v": 1, "keyCheck": oracle.key_check(vault_id, dek), "epoch": 1, "updatedAt": created, "wraps": {}}
        for kind, secret in (("pass", PASSPHRASE), ("recovery", " ".join(WORDS[:12]))):
            block["wraps"][kind] = oracle.seal_wrap(1, 1, vault_id, kind, secret, dek, 19456, 1, 1, created,
                                                    os.urandom(16), os.urandom(12))
        with host.db() as con:
            con.execute("INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, sync_default, passkeys_enabled, "
                        "updated_at) VALUES ('vault:local', ?, 2, ?, 'on', 1, 1)", (vault_id, json.dumps(block)))
        total, lat = during_unlock(host, PASSPHRASE)
        with host.db() as con:
            new_t = json.loads(con.execute("SELECT kdf FROM vault_meta").fetchone()[0])["wraps"]["pass"]["tCost"]
        print(f"    upgrading unlock (m=19456 t=1 -> m=65536 t={new_t}): {ms(total)}; get_pref during it: "
              f"median {ms(statistics.median(lat))}, longest {ms(max(lat))} ({len(lat)} calls)")
        host.close()


if __name__ == "__main__":
    main()
