#!/usr/bin/python3
"""Time and peak disk use of sync_encryption_enable / _disable on a ~100 MB
account database, through zolvet-host.

usage: bench/db_encryption.py <path to zolvet-host> [megabytes]
"""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time


def folder_bytes(root):
    total = 0
    for folder, _, files in os.walk(root):
        for name in files:
            try:
                total += os.lstat(os.path.join(folder, name)).st_size
            except FileNotFoundError:
                pass
    return total


class Host:
    def __init__(self, exe, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CONFIG_HOME=home + "/c", XDG_CACHE_HOME=home + "/k")
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True, bufsize=1)
        self.n = 0

    def call(self, cmd, args=None):
        self.n += 1
        self.p.stdin.write(json.dumps({"id": self.n, "cmd": cmd, "args": args or {}}) + "\n")
        while True:
            msg = json.loads(self.p.stdout.readline())
            if msg.get("id") == self.n:
                if "err" in msg:
                    raise RuntimeError(msg["err"])
                return msg["ok"]

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def measured(host, root, cmd, args):
    peak = [0]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], folder_bytes(root))
            time.sleep(0.05)

    t = threading.Thread(target=watch)
    t.start()
    start = time.perf_counter()
    result = host.call(cmd, args)
    elapsed = time.perf_counter() - start
    done.set()
    t.join()
    return result, elapsed, peak[0]


def main():
    exe = sys.argv[1]
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    with tempfile.TemporaryDirectory() as home:
        h = Host(exe, home)
        h.call("sync_encryption_status")
        h.close()
        db = os.path.join(home, "d", "com.zolvet.app", "users", "_local", "zolvet.db")
        con = sqlite3.connect(db)
        blob = "x" * 4000
        rows = megabytes * 1024 * 1024 // 4100
        con.executemany("INSERT INTO device_prefs(workspace_id, key, value) VALUES ('w', ?, ?)",
                        ((str(i), blob) for i in range(rows)))
        con.commit()
        con.close()
        root = os.path.dirname(db)
        size = folder_bytes(root)
        h = Host(exe, home)
        phrase, t_on, peak_on = measured(h, root, "sync_encryption_enable", {"passphrase": "benchmark-pass"})
        _, t_off, peak_off = measured(h, root, "sync_encryption_disable", {"passphrase": "benchmark-pass"})
        h.close()
        mb = 1024 * 1024
        print(f"database {size / mb:.0f} MB")
        print(f"enable : {t_on:6.2f} s, peak folder size {peak_on / mb:6.0f} MB ({peak_on / size:.1f}x)")
        print(f"disable: {t_off:6.2f} s, peak folder size {peak_off / mb:6.0f} MB ({peak_off / size:.1f}x)")


if __name__ == "__main__":
    main()
