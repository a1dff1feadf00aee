#!/usr/bin/python3
"""db_sqlite_query through zolvet-host against the sqlite3 command line, on
a 1,000,000-row table (integer, two texts, real, integer) made by the tool,
side by side in one run:

  (a) every row: `sqlite3 -json <file> "SELECT ..." > /dev/null`, and
      db_sqlite_query from sending the line to the end of the answer line;
  (b) the same query with maxRows 100 (time, and the host's peak memory,
      which should stay flat: discarded rows are never kept).

  (c) a script of 100,000 INSERT statements inside one transaction:
      `sqlite3 <file> < script`, and db_sqlite_query with multiStatement.

Each side runs `rounds` times, alternating, and the medians are compared.
The host's peak memory (VmHWM) is read after the maxRows runs, which come
first in a fresh host, and again after the full answers.

usage: bench/sqlite_rows.py <path to zolvet-host, Release build> [rows] [rounds] [script statements]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from bench_host import TimedHost as Host  # noqa: E402

SQL = "SELECT id, name, note, score, bucket FROM t"


def make_table(path: Path, rows: int):
    subprocess.run(["sqlite3", str(path), f"""
        CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, note TEXT, score REAL, bucket INTEGER);
        WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {rows})
        INSERT INTO t SELECT x, 'name-' || x, 'a somewhat longer note for row ' || x, x * 0.25, x % 97 FROM c;
    """], check=True)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    binary = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    statements = int(sys.argv[4]) if len(sys.argv) > 4 else 100_000
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        db = tmp / "rows.db"
        make_table(db, rows)
        host = Host(binary, tmp / "home")
        _, line = host.call("db_sqlite_connect", {"extensionId": "bench", "connId": "c", "config": {"path": str(db)}})
        assert b'"ok":null' in line, line
        query = {"extensionId": "bench", "connId": "c", "sql": SQL, "params": []}

        limited = []
        for _ in range(rounds):
            seconds, line = host.call("db_sqlite_query", dict(query, maxRows=100))
            assert line.endswith(b'"truncated":true}}\n'), line[-200:]
            limited.append(seconds)
        rss_limited = host.peak_rss_mib()

        tool, ours = [], []
        answer_bytes = 0
        for _ in range(rounds):
            started = time.perf_counter()
            with open(os.devnull, "wb") as sink:
                subprocess.run(["sqlite3", "-json", str(db), SQL], stdout=sink, check=True)
            tool.append(time.perf_counter() - started)
            seconds, line = host.call("db_sqlite_query", query)
            assert b'"ok":{"columns"' in line[:64], line[:200]
            answer_bytes = len(line)
            ours.append(seconds)
        rss_full = host.peak_rss_mib()

        script = "BEGIN;\n" + "".join(f"INSERT INTO s VALUES ({i}, 'script row {i}');\n"
                                       for i in range(statements)) + "COMMIT;\n"
        subprocess.run(["sqlite3", str(db), "CREATE TABLE s(id INTEGER, label TEXT)"], check=True)
        tool_script, ours_script = [], []
        for _ in range(rounds):
            started = time.perf_counter()
            subprocess.run(["sqlite3", str(db)], input=script.encode(), check=True)
            tool_script.append(time.perf_counter() - started)
            seconds, line = host.call("db_sqlite_query", {"extensionId": "bench", "connId": "c", "sql": script,
                                                          "params": [], "multiStatement": True})
            assert f'"affectedRows":{statements}'.encode() in line, line[:200]
            ours_script.append(seconds)
        host.close()

    t, o, lim = statistics.median(tool), statistics.median(ours), statistics.median(limited)
    print(f"rows: {rows}, rounds: {rounds}, answer: {answer_bytes / 1e6:.1f} MB")
    print(f"sqlite3 -json:            {t:.3f} s (median)")
    print(f"db_sqlite_query:          {o:.3f} s (median), ratio {o / t:.2f}")
    print(f"db_sqlite_query maxRows 100: {lim:.3f} s (median)")
    print(f"host peak RSS: {rss_limited:.0f} MiB after the maxRows runs, {rss_full:.0f} MiB after the full answers")
    ts, os_ = statistics.median(tool_script), statistics.median(ours_script)
    print(f"script of {statements} statements: sqlite3 {ts:.3f} s, db_sqlite_query {os_:.3f} s (medians), "
          f"ratio {os_ / ts:.2f}")


if __name__ == "__main__":
    main()
