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
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from mariadb_fixtures import DATABASE, PASSWORD, USER, Server  # noqa: E402

SQL = "SELECT id, name, created, amount, flag FROM t"


class Host:
    def __init__(self, binary: str, home: Path):
        env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"),
                   XDG_CONFIG_HOME=str(home / "config"), XDG_CACHE_HOME=str(home / "cache"))
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.next_id = 1

    def send(self, cmd, args):
        call_id = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args}).encode() + b"\n")
        self.proc.stdin.flush()
        return call_id

    def wait(self, call_id):
        prefix = b'{"id":%d,' % call_id
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("zolvet-host ended")
            if line.startswith(prefix):
                return line

    def call(self, cmd, args):
        """Answers (seconds from sending to the end of the answer line, the line)."""
        started = time.perf_counter()
        line = self.wait(self.send(cmd, args))
        return time.perf_counter() - started, line

    def peak_rss_mib(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
        return float("nan")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(60)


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
        base = statistics.median(times["mariadb"])
        print(f"{rows} rows, {rounds} rounds, medians:")
        for name, values in times.items():
            median = statistics.median(values)
            print(f"  {name:22s} {median:7.3f} s  ({median / base:.2f} x mariadb)")
        print(f"  host peak RSS {host.peak_rss_mib():.0f} MiB")

        stops = []
        for i in range(rounds):
            qid = f"s{i}"
            call = host.send("db_mysql_query", {**args, "sql": "SELECT SLEEP(30)", "queryId": qid})
            deadline = time.monotonic() + 10
            while server.sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                             "WHERE INFO = 'SELECT SLEEP(30)'").strip() == "0":
                if time.monotonic() > deadline:
                    raise RuntimeError("the sleep never started")
                time.sleep(0.02)
            started = time.perf_counter()
            host.send("db_stop_query", {"extensionId": "bench", "queryId": qid})
            line = host.wait(call)
            stops.append(time.perf_counter() - started)
            assert b"interrupted" in line, line
        print(f"  db_stop_query to the killed query's answer: median {statistics.median(stops) * 1000:.1f} ms")
    finally:
        if host:
            host.close()
        if server:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
