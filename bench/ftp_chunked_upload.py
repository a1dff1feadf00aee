#!/usr/bin/python3
"""A chunked upload through zolvet-host (ftp_upload_begin, one
ftp_upload_chunk per 4 MiB piece, ftp_upload_finish) to proftpd on
127.0.0.1 over plain FTP, alternating with `curl -T` of the same file;
medians of the runs.

Reports the whole upload's throughput beside curl's, the median time of one
chunk call (from writing its line to reading the answer), the finish's time
(the staged file sent to the server) beside an ftp_upload of the same local
file, and the host's peak resident memory growth during one upload. The
call lines are encoded before the clock starts: the interface's own Base64
encoding is reported apart, so the figures are the host's. Prints the machine's load (the figures move with it).

usage: bench/ftp_chunked_upload.py <path to zolvet-host> [MiB, default 256] [--runs N, default 3]

Needs root (proftpd runs for its test user), openssl and curl.
"""
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_host import TimedHost  # noqa: E402
from ftp_fixtures import Proftpd  # noqa: E402
from ftp_transfer import fill, make_certs, wait_transfer_done  # noqa: E402

PIECE = 4 * 1024 * 1024


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {key} for {pid}")


def cpu_seconds(pid):
    """User and system time of every thread of the process so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load():
    return Path("/proc/loadavg").read_text().split()[:3]


class Uploader:
    def __init__(self, host: TimedHost):
        self.host = host

    def line(self, cmd, args):
        call_id = self.host.next_id
        self.host.next_id += 1
        return call_id, json.dumps({"id": call_id, "cmd": cmd, "args": args}).encode() + b"\n"

    def call(self, prepared):
        """Seconds from writing the line to the end of its answer."""
        call_id, line = prepared
        started = time.perf_counter()
        self.host.proc.stdin.write(line)
        self.host.proc.stdin.flush()
        answer = self.host.wait(call_id)
        elapsed = time.perf_counter() - started
        reply = json.loads(answer)
        if "err" in reply:
            raise RuntimeError(reply["err"])
        return elapsed

    def plain_upload(self, local, remote, transfer_id):
        """Seconds of an ftp_upload of a local file, to its final event: the
        path a chunked upload's finish sends its staged file through."""
        started = time.perf_counter()
        self.call(self.line("ftp_upload", {"connId": "p1", "transferId": transfer_id, "localPath": str(local),
                                           "remotePath": remote}))
        wait_transfer_done(self.host.proc.stdout, transfer_id)
        return time.perf_counter() - started

    def upload(self, pieces, remote, transfer_id, size):
        """(whole seconds, chunk call seconds, finish seconds, peak RSS growth MiB,
        host CPU seconds of the chunks, of the finish)."""
        begin = self.line("ftp_upload_begin", {"connId": "p1", "transferId": transfer_id, "remotePath": remote,
                                               "size": size})
        chunks = [self.line("ftp_upload_chunk", {"transferId": transfer_id, "dataBase64": text}) for text in pieces]
        finish = self.line("ftp_upload_finish", {"transferId": transfer_id})
        pid = self.host.proc.pid
        rss_before = status_kib(pid, "VmRSS")
        Path(f"/proc/{pid}/clear_refs").write_text("5")  # the peak starts again from here
        started = time.perf_counter()
        self.call(begin)
        cpu_start = cpu_seconds(pid)
        chunk_times = [self.call(c) for c in chunks]
        cpu_chunks = cpu_seconds(pid)
        finish_time = self.call(finish)  # answers after the final event
        whole = time.perf_counter() - started
        cpu_finish = cpu_seconds(pid) - cpu_chunks
        growth = (status_kib(pid, "VmHWM") - rss_before) / 1024
        return whole, chunk_times, finish_time, growth, cpu_chunks - cpu_start, cpu_finish


def main():
    argv = sys.argv[1:]
    runs = 3
    if "--runs" in argv:
        at = argv.index("--runs")
        runs = int(argv[at + 1])
        del argv[at:at + 2]
    binary = argv[0]
    mib = int(argv[1]) if len(argv) > 1 else 256
    size = mib * 1024 * 1024
    print(f"load before: {' '.join(load())} on {os.cpu_count()} cores")
    work = Path(tempfile.mkdtemp(prefix="zolvet-bench-chunked-"))
    os.chmod(work, 0o755)
    proftpd = Proftpd(work / "proftpd", make_certs(work / "certs"))
    host = None
    try:
        upload = work / "up.bin"
        fill(upload, mib)
        encode_started = time.perf_counter()
        with open(upload, "rb") as f:
            pieces = []
            while piece := f.read(PIECE):
                pieces.append(base64.b64encode(piece).decode())
        encode_time = time.perf_counter() - encode_started
        host = TimedHost(binary, work / "home")
        host.call_ok("ftp_connect", proftpd.connect_args(conn_id="p1", protocol="ftp"))
        uploader = Uploader(host)
        url = f"ftp://{proftpd.user}:{proftpd.password}@127.0.0.1:{proftpd.port}"
        ours, curl, chunk_medians, finishes, growths, cpus, plains = [], [], [], [], [], [], []
        for run in range(runs):
            whole, chunk_times, finish_time, growth, cpu, cpu_finish = uploader.upload(
                pieces, "/up-ours.bin", f"u{run}", size)
            if (proftpd.root / "up-ours.bin").stat().st_size != size:
                raise RuntimeError("the uploaded file has the wrong size")
            ours.append(whole)
            chunk_medians.append(statistics.median(chunk_times))
            finishes.append(finish_time)
            growths.append(growth)
            cpus.append(cpu / len(chunk_times))
            started = time.perf_counter()
            subprocess.run(["curl", "-s", "-T", str(upload), f"{url}/up-curl.bin"], check=True)
            curl.append(time.perf_counter() - started)
            plains.append(uploader.plain_upload(upload, "/up-plain.bin", f"p{run}"))
            for name in ["up-ours.bin", "up-curl.bin", "up-plain.bin"]:
                (proftpd.root / name).unlink()
            print(f"run {run + 1}: ours {whole:.2f} s (chunks {sum(chunk_times):.2f} s, median "
                  f"{statistics.median(chunk_times) * 1000:.1f} ms, host CPU {cpu / len(chunk_times) * 1000:.1f} ms "
                  f"per chunk; finish {finish_time:.2f} s, host CPU {cpu_finish:.2f} s), "
                  f"curl {curl[-1]:.2f} s, ftp_upload of the file {plains[-1]:.2f} s, peak RSS +{growth:.0f} MiB")
        o, c = statistics.median(ours), statistics.median(curl)
        print(f"{mib} MiB in {PIECE // (1024 * 1024)} MiB pieces, medians of {runs}:")
        print(f"  zolvet chunked upload {o:7.2f} s {mib / o:8.1f} MiB/s")
        print(f"  curl -T               {c:7.2f} s {mib / c:8.1f} MiB/s")
        print(f"  ratio {c / o:.0%} of curl -T (goal >= 50 %)")
        print(f"  one chunk call {statistics.median(chunk_medians) * 1000:.1f} ms "
              f"(host CPU {statistics.median(cpus) * 1000:.1f} ms), "
              f"finish {statistics.median(finishes):.2f} s ({mib / statistics.median(finishes):.0f} MiB/s), "
              f"peak RSS growth {statistics.median(growths):.0f} MiB (max {max(growths):.0f})")
        print(f"  ftp_upload of the same local file {statistics.median(plains):.2f} s "
              f"({mib / statistics.median(plains):.0f} MiB/s)")
        print(f"  (not counted: the client's Base64 encoding of the pieces, {encode_time:.2f} s)")
        print(f"load after: {' '.join(load())}")
        host.close()
        host = None
    finally:
        if host is not None:
            host.proc.kill()
        proftpd.stop()
        subprocess.run(["rm", "-rf", str(work)])


if __name__ == "__main__":
    main()
