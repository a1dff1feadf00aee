#!/usr/bin/python3
"""Time and peak disk use of sync_encryption_enable / _disable on a ~100 MB
account database, through zolvet-host.

usage: bench/db_encryption.py <path to zolvet-host> [megabytes]
"""
import os
import sqlite3
import sys
import tempfile
import threading
import time
from bench_host import Host  # noqa: E402


def folder_bytes(root):
    total = 0
    for folder, _, files in os.walk(root):
        for name in files:
            try:
                total += os.lstat(os.path.join(folder, name)).st_size
            except FileNotFoundError:
                pass
    return total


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
        db = os.path.join(home, "data", "com.zolvet.app", "users", "_local", "zolvet.db")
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
