#!/usr/bin/python3
"""db_postgres_query (prepared, binary rows) and db_postgres_query_multi (text
rows) through zolvet-host against psql, on 1,000,000 rows (int, text of about
20 characters, timestamp, numeric(12,2), bool) from generate_series, side by
side in one run on a PostgreSQL 15 cluster started here (Debian's
postgresql-15, 127.0.0.1, its own data folder, no TLS):

  (a) every row: `psql -X --csv -c "SELECT ..." > /dev/null`, db_postgres_query
      and db_postgres_query_multi, each from sending the line to the end of the
      answer line; medians of `rounds` runs, and the host's peak RSS;
  (b) the time from sending db_stop_query to the answer of the query it
      cancelled (SELECT pg_sleep(30) with a query id).

usage: bench/postgres_rows.py <path to zolvet-host, Release build> [rows] [rounds]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from postgres_fixtures import DATABASE, PASSWORD, USER, Server, make_seed  # noqa: E402
from bench_host import TimedHost as Host, median_stop_ms, print_medians  # noqa: E402


def select_sql(rows):
    return (f"SELECT i AS id, 'name-' || lpad(i::text, 15, '0') AS name, "
            f"timestamp '2024-01-01' + i * interval '1 second' AS created, (i / 100.0)::numeric(12,2) AS amount, "
            f"i % 2 = 0 AS flag FROM generate_series(1, {rows}) AS i")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    binary = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    root = Path(tempfile.mkdtemp(prefix="zolvet-postgres-bench-"))
    root.chmod(0o755)
    server = None
    host = None
    try:
        server = Server(root, make_seed(root), "server", ["-c", "ssl=off"])
        server.wait_ready(time.monotonic() + 60)
        server.sql(f"CREATE DATABASE {DATABASE}", database="postgres")
        host = Host(binary, root / "home")
        host.call("db_postgres_connect", {"extensionId": "bench", "connId": "c", "config": server.config()})
        sql = select_sql(rows)
        client_args = ["psql", "-X", "--csv", "-h", "127.0.0.1", "-p", str(server.port), "-U", USER, "-d", DATABASE,
                       "-c", sql]
        client_env = dict(os.environ, PGPASSWORD=PASSWORD)
        times = {"psql": [], "db_postgres_query": [], "db_postgres_query_multi": []}
        args = {"extensionId": "bench", "connId": "c", "sql": sql, "params": []}
        for _ in range(rounds):
            started = time.perf_counter()
            subprocess.run(client_args, check=True, stdout=subprocess.DEVNULL, env=client_env)
            times["psql"].append(time.perf_counter() - started)
            for cmd in ("db_postgres_query", "db_postgres_query_multi"):
                seconds, line = host.call(cmd, args)
                assert b'"ok"' in line[:40], line[:200]
                times[cmd].append(seconds)
        print_medians(times, "psql", rows, rounds, host)
        running = "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' AND state = 'active'"
        stop_ms = median_stop_ms(host, "db_postgres_query", args, "SELECT pg_sleep(30)",
                                 lambda: server.sql(running) != "0", b"canceling statement", rounds)
        print(f"  db_stop_query to the cancelled query's answer: median {stop_ms:.1f} ms")
    finally:
        if host:
            host.close()
        if server:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
