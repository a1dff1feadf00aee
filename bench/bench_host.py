"""zolvet-host driven over its JSON lines, for the benchmarks: each host has
its own home (HOME and the XDG folders under it)."""
import json
import os
import statistics
import subprocess
import time
from pathlib import Path


def host_env(home: Path) -> dict:
    return dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"), XDG_CONFIG_HOME=str(home / "config"),
                XDG_CACHE_HOME=str(home / "cache"))


class TimedHost:
    """Calls answer (seconds from sending to the end of the answer line, the raw line)."""

    def __init__(self, binary: str, home: Path):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=host_env(home))
        self.data = home / "data" / "com.zolvet.app"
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
        started = time.perf_counter()
        line = self.wait(self.send(cmd, args))
        return time.perf_counter() - started, line

    def call_ok(self, cmd, args):
        """(seconds, the answer's value); a refusal raises."""
        elapsed, line = self.call(cmd, args)
        answer = json.loads(line)
        if "err" in answer:
            raise RuntimeError(f"{cmd} failed: {answer['err']}")
        return elapsed, answer["ok"]

    def peak_rss_mib(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
        return float("nan")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(60)


class Host(TimedHost):
    """Calls answer the answer's value; a refusal raises."""

    def __init__(self, binary, home):
        super().__init__(str(binary), Path(home))

    def call(self, cmd, args=None):
        return self.call_ok(cmd, args or {})[1]

    def call_ok(self, cmd, args):
        started = time.perf_counter()
        answer = json.loads(self.wait(self.send(cmd, args)))
        if "err" in answer:
            raise RuntimeError(answer["err"])
        return time.perf_counter() - started, answer["ok"]


def print_medians(times: dict, base: str, rows: int, rounds: int, host: TimedHost):
    """The median of each timing, as a ratio to the `base` entry's, and the host's peak RSS."""
    reference = statistics.median(times[base])
    print(f"{rows} rows, {rounds} rounds, medians:")
    width = max(len(name) for name in times) + 2
    for name, values in times.items():
        median = statistics.median(values)
        print(f"  {name:{width}s} {median:7.3f} s  ({median / reference:.2f} x {base})")
    print(f"  host peak RSS {host.peak_rss_mib():.0f} MiB")


def median_stop_ms(host: TimedHost, query_cmd: str, args: dict, sleep_sql: str, sleeping, answer_mark: bytes,
                   rounds: int) -> float:
    """Starts `sleep_sql` with a query id, waits until `sleeping()` says the server runs it, then times
    db_stop_query to the query's answer (which must hold `answer_mark`); the median in milliseconds."""
    stops = []
    for i in range(rounds):
        qid = f"s{i}"
        call = host.send(query_cmd, {**args, "sql": sleep_sql, "queryId": qid})
        deadline = time.monotonic() + 10
        while not sleeping():
            if time.monotonic() > deadline:
                raise RuntimeError("the sleep never started")
            time.sleep(0.02)
        started = time.perf_counter()
        host.send("db_stop_query", {"extensionId": args["extensionId"], "queryId": qid})
        line = host.wait(call)
        stops.append(time.perf_counter() - started)
        assert answer_mark in line, line
    return statistics.median(stops) * 1000
