#!/usr/bin/python3
"""File transfers through zolvet-host side by side with the command-line
tools, against local servers on 127.0.0.1 (proftpd with explicit TLS, and
OpenSSH's sshd with its internal SFTP server):

  row        ours                        reference                      goal
  ftp-get    ftp_download over FTP       curl ftp://                    >= 95 %
  ftps-get   ftp_download over FTPS      curl --ssl-reqd                >= 95 %
  sftp-get   ftp_download over SFTP      OpenSSH sftp get               >= 90 %
  ftp-put    ftp_upload over FTP         curl -T                        >= 95 %
  ftps-put   ftp_upload over FTPS        curl -T --ssl-reqd             >= 95 %
  sftp-put   ftp_upload over SFTP        OpenSSH sftp put               >= 90 %

Every row at every size (default 256 MiB and 1 GiB), RUNS times (default 3),
ours and the reference alternating so that both see the same machine load;
medians are compared. Ours is timed from the command to its final
"ftp:transfer_progress" event on an open session; the reference is timed
without its start, connect and log-in, so both sides are timed for the same
work: curl by its own clock (time_total less time_pretransfer), sftp by its
whole run less the same command on an empty file, run right after it in the
same round (a figure taken once, at another moment of the machine's load,
can exceed the whole transfer).

For every run of ours, the host's peak resident memory growth is measured:
the peak is reset (/proc/<pid>/clear_refs) before the transfer and VmHWM is
read after it, less the resident size before. The most seen per row is printed
(a 1 GiB transfer may grow the host by at most 64 MiB).

usage:
  python3 bench/ftp_transfer.py <path to zolvet-host> [--sizes 256,1024] [--runs 3] [--rows ftp-get,sftp-put]

Run it with the Python that has pytest (/usr/bin/python3 on the test
machines). Use a Release build of zolvet-host (a sanitizer build measures the sanitizer).
Needs root (proftpd and sshd run for the test users made by
scripts/install-deps.sh --tests), openssl, curl and sftp. Free space for the
files: about 4.5 times the largest size. The machine load (uptime) is printed
before and after; report it with the figures.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

ROWS = {
    "ftp-get": ("curl ftp://", 0.95),
    "ftps-get": ("curl --ssl-reqd", 0.95),
    "sftp-get": ("sftp get", 0.90),
    "ftp-put": ("curl -T", 0.95),
    "ftps-put": ("curl -T --ssl-reqd", 0.95),
    "sftp-put": ("sftp put", 0.90),
}


def make_certs(folder: Path):
    folder.mkdir()
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    os.chmod(key, 0o644)
    return SimpleNamespace(server_cert=cert, server_key=key, ca=cert)


def fill(path: Path, mib: int, owner=None):
    block = os.urandom(1024 * 1024)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)
    if owner:
        os.chown(path, *owner)


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def wait_transfer_done(stdout, transfer_id):
    """Reads the host's output up to the final progress event of a transfer."""
    while True:
        line = stdout.readline()
        if not line:
            raise RuntimeError("zolvet-host ended")
        if b'"ftp:transfer_progress"' in line:
            payload = json.loads(line)["payload"]
            if payload["transferId"] == transfer_id and payload["done"]:
                if payload["error"] or payload["canceled"]:
                    raise RuntimeError(f"transfer failed: {payload}")
                return


class Ours:
    def __init__(self, host):
        self.host = host
        self.serial = 0

    def until_done(self, transfer_id):
        wait_transfer_done(self.host.proc.stdout, transfer_id)

    def transfer(self, cmd, args):
        """(seconds, peak RSS growth in MiB, the host's processor seconds)."""
        self.serial += 1
        args = dict(args, transferId=f"t{self.serial}")
        pid = self.host.proc.pid
        before = status_kib(pid, "VmRSS")
        Path(f"/proc/{pid}/clear_refs").write_text("5")
        cpu = cpu_seconds(pid)
        started = time.perf_counter()
        self.host.call_ok(cmd, args)
        self.until_done(args["transferId"])
        elapsed = time.perf_counter() - started
        growth = max(0, status_kib(pid, "VmHWM") - before) / 1024
        return elapsed, growth, cpu_seconds(pid) - cpu


def curl_timed(argv):
    """curl's own time from the transfer's start to its end."""
    out = subprocess.run([*argv, "-w", "%{time_pretransfer} %{time_total}"], check=True, capture_output=True,
                         text=True).stdout
    pretransfer, total = (float(x) for x in out.split()[-2:])
    return total - pretransfer


def timed(argv, **kw):
    started = time.perf_counter()
    subprocess.run(argv, check=True, capture_output=True, **kw)
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("host", help="path to zolvet-host (a Release build)")
    parser.add_argument("--sizes", default="256,1024", help="file sizes in MiB, comma-separated")
    parser.add_argument("--runs", type=int, default=3, help="runs of each side per row and size")
    parser.add_argument("--rows", default=",".join(ROWS), help="rows to run: " + ",".join(ROWS))
    opts = parser.parse_args()
    sizes = [int(s) for s in opts.sizes.split(",")]
    rows = opts.rows.split(",")
    for row in rows:
        if row not in ROWS:
            parser.error(f"unknown row {row}")

    # The fixtures need pytest, so they are loaded only for a run.
    from bench_host import TimedHost
    from ftp_fixtures import SFTP_USER, Proftpd, Sshd

    work = Path(tempfile.mkdtemp(prefix="zolvet-bench-transfer-"))
    os.chmod(work, 0o755)
    certs = make_certs(work / "certs")
    proftpd = Proftpd(work / "proftpd", certs)
    sshd = Sshd(work / "sshd")
    os.environ["SSL_CERT_FILE"] = str(certs.ca)
    print("load before:", uptime(), flush=True)
    try:
        for mib in sizes:
            fill(proftpd.root / f"big{mib}.bin", mib, (65534, 65534))
            fill(sshd.root / f"big{mib}.bin", mib, (sshd.uid, sshd.gid))
        fill(proftpd.root / "big0.bin", 0, (65534, 65534))
        fill(sshd.root / "big0.bin", 0, (sshd.uid, sshd.gid))
        key = work / "key"
        key.write_text(sshd.key)
        key.chmod(0o600)
        local = work / "local"
        local.mkdir()
        for mib in sizes:
            fill(local / f"up{mib}.bin", mib)

        host = TimedHost(opts.host, work / "home")
        ours = Ours(host)
        call = host.send("ftp_connect", sshd.connect_args())
        while True:  # accept the host key once
            line = host.proc.stdout.readline()
            if not line:
                raise RuntimeError("zolvet-host ended")
            if b'"ssh:host_key_prompt"' in line:
                rid = json.loads(line)["payload"]["requestId"]
                host.call_ok("ssh_host_key_respond", {"requestId": rid, "accept": True})
                break
        answer = json.loads(host.wait(call))
        if "err" in answer:
            raise RuntimeError(answer["err"])
        host.call_ok("ftp_connect", proftpd.connect_args(conn_id="p1", protocol="ftp"))
        host.call_ok("ftp_connect", proftpd.connect_args(conn_id="p2", protocol="ftps"))

        url = f"ftp://{proftpd.user}:{proftpd.password}@127.0.0.1:{proftpd.port}"
        tls = ["--ssl-reqd", "--cacert", str(certs.ca)]
        sftp = ["sftp", "-q", "-b", "-", "-i", str(key), "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-P", str(sshd.port), f"{SFTP_USER}@127.0.0.1"]
        out = local / "out.bin"

        def ours_run(row, name):
            src_local = local / name
            if row.endswith("get"):
                conn = {"ftp-get": "p1", "ftps-get": "p2", "sftp-get": "s1"}[row]
                remote = f"{sshd.root}/{name}" if row == "sftp-get" else f"/{name}"
                result = ours.transfer("ftp_download", {"connId": conn, "remotePath": remote, "localPath": str(out)})
                out.unlink()
                return result
            conn = {"ftp-put": "p1", "ftps-put": "p2", "sftp-put": "s1"}[row]
            # A new name each time: the FTP server refuses to overwrite.
            served = sent_path(row, "ours")
            remote = str(served) if row == "sftp-put" else f"/{served.name}"
            result = ours.transfer("ftp_upload", {"connId": conn, "localPath": str(src_local), "remotePath": remote})
            served.unlink(missing_ok=True)
            return result

        serial = [0]

        def sent_path(row, who):
            serial[0] += 1
            return (sshd.root if row == "sftp-put" else proftpd.root) / f"{who}{serial[0]}.bin"

        def ref_run(row, name):
            src_local = local / name
            if row == "ftp-get":
                t = curl_timed(["curl", "-s", "-o", str(out), f"{url}/{name}"])
            elif row == "ftps-get":
                t = curl_timed(["curl", "-s", *tls, "-o", str(out), f"{url}/{name}"])
            elif row == "sftp-get":
                t = timed(sftp, input=f"get {sshd.root}/{name} {out}\n", text=True)
            else:
                served = sent_path(row, "ref")
                if row == "ftp-put":
                    t = curl_timed(["curl", "-s", "-T", str(src_local), f"{url}/{served.name}"])
                elif row == "ftps-put":
                    t = curl_timed(["curl", "-s", *tls, "-T", str(src_local), f"{url}/{served.name}"])
                else:
                    t = timed(sftp, input=f"put {src_local} {served}\n", text=True)
                served.unlink(missing_ok=True)
            if out.exists():
                out.unlink()
            return t

        fill(local / "up0.bin", 0)

        def ref_transfer(row, name):
            """The reference's time for the transfer alone (see the head of this file)."""
            if not row.startswith("sftp"):
                return ref_run(row, name)
            whole = ref_run(row, name)
            empty = ref_run(row, "big0.bin" if row.endswith("get") else "up0.bin")
            return max(whole - empty, 1e-6)

        table = []
        for row in rows:
            for mib in sizes:
                name = f"big{mib}.bin" if row.endswith("get") else f"up{mib}.bin"
                ours_times, ref_times, growths, cpus = [], [], [], []
                for _ in range(opts.runs):
                    t, g, c = ours_run(row, name)
                    ours_times.append(t)
                    growths.append(g)
                    cpus.append(c)
                    ref_times.append(ref_transfer(row, name))
                o, r = statistics.median(ours_times), statistics.median(ref_times)
                entry = SimpleNamespace(row=row, mib=mib, ours=o, ref=r, growth=max(growths),
                                        ours_all=ours_times, ref_all=ref_times)
                table.append(entry)
                print(f"{row:9s} {mib:5d} MiB  ours {mib / o:7.1f} MiB/s ({o:6.2f} s)  "
                      f"{ROWS[row][0]} {mib / r:7.1f} MiB/s ({r:6.2f} s)  "
                      f"ratio {r / o:5.0%} (goal {ROWS[row][1]:.0%})  "
                      f"RSS +{entry.growth:.0f} MiB  host CPU {statistics.median(cpus):.2f} s  runs ours {['%.2f' % x for x in ours_times]} "
                      f"ref {['%.2f' % x for x in ref_times]}", flush=True)
        host.close()
        print("load after:", uptime())
        print()
        print("| row | size | reference | ref MiB/s | ours MiB/s | ratio | goal | met | host RSS growth |")
        print("|---|---|---|---|---|---|---|---|---|")
        for e in table:
            goal = ROWS[e.row][1]
            ratio = e.ref / e.ours
            print(f"| {e.row} | {e.mib} MiB | {ROWS[e.row][0]} | {e.mib / e.ref:.0f} | {e.mib / e.ours:.0f} | "
                  f"{ratio:.0%} | {goal:.0%} | "
                  f"{'yes' if ratio >= goal else 'no'} | {e.growth:.0f} MiB |")
    finally:
        proftpd.stop()
        sshd.stop()
        subprocess.run(["rm", "-rf", str(work)])


if __name__ == "__main__":
    main()
