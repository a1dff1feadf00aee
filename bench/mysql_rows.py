#!/usr/bin/python3
"""db_mysql_query (prepared, binary rows) and db_mysql_query_multi (text rows)
through zolvet-host against the mariadb command line, on a 1,000,000-row table
(INT, VARCHAR(40), DATETIME, DECIMAL(12,2), BOOL) filled from MariaDB's
seq_1_to_1000000, side by side in one run on a MariaDB server started here
(Debian's mariadb-server, 127.0.0.1, its own data folder):

  (a) every row: `mariadb -N -B -e "SELECT ..." > /dev/null`, db_mysql_query
      and db_mysql_query_multi, each from sending the line to the end of the
      answer line; medians of `rounds` runs, and the host's peak RSS;
  (b) the time from sending db_stop_query to the answer of the query it
      killed (SELECT SLEEP(30) with a query id).

usage: bench/mysql_rows.py <path to zolvet-host, Release build> [rows] [rounds]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from mariadb_fixtures import DATABASE, PASSWORD, USER, Server  # noqa: E402
from bench_host import TimedHost as Host, median_stop_ms, print_medians  # noqa: E402

SQL = "SELECT id, name, created, amount, flag FROM t"


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    binary = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    root = Path(tempfile.mkdtemp(prefix="zolvet-mysql-bench-"))
    server = None
    host = None
    try:
        seed = root / "seed"
        install = ["mariadb-install-db", "--no-defaults", "--auth-root-authentication-method=normal",
                   "--skip-test-db", f"--datadir={seed}"]
        if os.geteuid() == 0:
            install.append("--user=root")
        subprocess.run(install, check=True, capture_output=True)
        server = Server(root, seed, "server", ["--skip-ssl"])
        server.wait_ready(time.monotonic() + 60)
        server.sql(f"CREATE DATABASE {DATABASE}; CREATE USER '{USER}'@'%' IDENTIFIED BY '{PASSWORD}';"
                   f"GRANT ALL ON *.* TO '{USER}'@'%';")
        server.sql(f"""CREATE TABLE t(id INT PRIMARY KEY, name VARCHAR(40), created DATETIME, amount DECIMAL(12,2),
                       flag BOOL);
                       INSERT INTO t SELECT seq, CONCAT('name-', seq), '2024-01-01' + INTERVAL seq SECOND,
                       seq / 100, seq % 2 FROM seq_1_to_{rows};""", DATABASE)
        host = Host(binary, root / "home")
        host.call("db_mysql_connect", {"extensionId": "bench", "connId": "c", "config": server.config()})
        client_args = ["mariadb", "--no-defaults", "-h127.0.0.1", f"-P{server.port}", f"-u{USER}", f"-p{PASSWORD}",
                       DATABASE, "-N", "-B", "-e", SQL]
        times = {"mariadb": [], "db_mysql_query": [], "db_mysql_query_multi": []}
        args = {"extensionId": "bench", "connId": "c", "sql": SQL, "params": []}
        for _ in range(rounds):
            started = time.perf_counter()
            subprocess.run(client_args, check=True, stdout=subprocess.DEVNULL)
            times["mariadb"].append(time.perf_counter() - started)
            seconds, line = host.call("db_mysql_query", args)
            assert b'"ok"' in line[:40], line[:200]
            times["db_mysql_query"].append(seconds)
            seconds, line = host.call("db_mysql_query_multi", args)
            assert b'"ok"' in line[:40], line[:200]
            times["db_mysql_query_multi"].append(seconds)
        print_medians(times, "mariadb", rows, rounds, host)
        running = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(30)'"
        stop_ms = median_stop_ms(host, "db_mysql_query", args, "SELECT SLEEP(30)",
                                 lambda: server.sql(running).strip() != "0", b"interrupted", rounds)
        print(f"  db_stop_query to the killed query's answer: median {stop_ms:.1f} ms")
    finally:
        if host:
            host.close()
        if server:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
