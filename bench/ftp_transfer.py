#!/usr/bin/python3
"""Transfers through zolvet-host side by side with the command-line tools,
in one run against local servers:

- a download over FTP from proftpd against `curl -s -o` (goal: at least 90 %
  of curl's throughput);
- a download over SFTP from OpenSSH against `sftp` `get` (goal: at least 80 %);
- a chunked upload in 4 MiB pieces over FTP against `curl -T` of the same
  file (goal: at least 50 %).

Prints the ratios, the progress event rate and the host's peak RSS.

usage: bench/ftp_transfer.py <path to zolvet-host> [download MiB] [upload MiB]

Needs root (proftpd and sshd run for the test users of
scripts/install-deps.sh --tests) and openssl, curl and sftp.
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_host import TimedHost  # noqa: E402
from ftp_fixtures import SFTP_USER, Proftpd, Sshd  # noqa: E402


def make_certs(folder: Path):
    folder.mkdir()
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True)
    os.chmod(key, 0o644)
    return SimpleNamespace(server_cert=cert, server_key=key, ca=cert)


def fill(path: Path, mib: int):
    block = os.urandom(1024 * 1024)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


class Bench:
    def __init__(self, host: TimedHost):
        self.host = host
        self.events = 0

    def until_done(self, transfer_id):
        while True:
            line = self.host.proc.stdout.readline()
            if not line:
                raise RuntimeError("zolvet-host ended")
            if b'"ftp:transfer_progress"' in line:
                payload = json.loads(line)["payload"]
                if payload["transferId"] != transfer_id:
                    continue
                if payload["done"]:
                    if payload["error"]:
                        raise RuntimeError(payload["error"])
                    return
                self.events += 1

    def transfer(self, cmd, args):
        started = time.perf_counter()
        self.host.call_ok(cmd, args)
        self.until_done(args["transferId"])
        return time.perf_counter() - started


def timed(fn):
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def main():
    binary = sys.argv[1]
    down_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    up_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 256
    work = Path(tempfile.mkdtemp(prefix="zolvet-bench-transfer-"))
    os.chmod(work, 0o755)
    proftpd = Proftpd(work / "proftpd", make_certs(work / "certs"))
    sshd = Sshd(work / "sshd")
    try:
        fill(proftpd.root / "big.bin", down_mib)
        os.chown(proftpd.root / "big.bin", 65534, 65534)
        sshd.put("big.bin", b"")
        fill(sshd.root / "big.bin", down_mib)
        key = work / "key"
        key.write_text(sshd.key)
        key.chmod(0o600)
        local = work / "local"
        local.mkdir()
        host = TimedHost(binary, work / "home")
        bench = Bench(host)
        call = host.send("ftp_connect", sshd.connect_args())
        while True:  # accept the host key once
            line = host.proc.stdout.readline()
            if b'"ssh:host_key_prompt"' in line:
                rid = json.loads(line)["payload"]["requestId"]
                host.call_ok("ssh_host_key_respond", {"requestId": rid, "accept": True})
                break
        host.wait(call)
        host.call_ok("ftp_connect", proftpd.connect_args(conn_id="p1", protocol="ftp"))
        size = down_mib * 1024 * 1024
        url = f"ftp://{proftpd.user}:{proftpd.password}@127.0.0.1:{proftpd.port}"

        results = {}
        started = time.perf_counter()
        results["zolvet ftp get"] = bench.transfer("ftp_download", {
            "connId": "p1", "transferId": "d1", "remotePath": "/big.bin", "localPath": str(local / "a.bin")})
        results["curl ftp get"] = timed(lambda: subprocess.run(
            ["curl", "-s", "-o", str(local / "b.bin"), f"{url}/big.bin"], check=True))
        results["zolvet sftp get"] = bench.transfer("ftp_download", {
            "connId": "s1", "transferId": "d2", "remotePath": f"{sshd.root}/big.bin",
            "localPath": str(local / "c.bin")})
        results["openssh sftp get"] = timed(lambda: subprocess.run(
            ["sftp", "-q", "-b", "-", "-i", str(key), "-o", "StrictHostKeyChecking=no",
             "-o", "UserKnownHostsFile=/dev/null", "-P", str(sshd.port), f"{SFTP_USER}@127.0.0.1"],
            input=f"get {sshd.root}/big.bin {local / 'd.bin'}\n", capture_output=True, text=True, check=True))
        for name in ["a.bin", "c.bin", "d.bin"]:
            (local / name).unlink()

        upload = local / "up.bin"
        fill(upload, up_mib)

        def chunked():
            host.call_ok("ftp_upload_begin", {"connId": "p1", "transferId": "u1", "remotePath": "/up-ours.bin",
                                              "size": up_mib * 1024 * 1024})
            with open(upload, "rb") as f:
                while piece := f.read(4 * 1024 * 1024):
                    host.call_ok("ftp_upload_chunk", {"transferId": "u1",
                                                      "dataBase64": base64.b64encode(piece).decode()})
            # The finish answers after the final event, which wait() skips.
            host.call_ok("ftp_upload_finish", {"transferId": "u1"})

        results["zolvet chunked put"] = timed(chunked)
        results["curl ftp put"] = timed(lambda: subprocess.run(
            ["curl", "-s", "-T", str(upload), f"{url}/up-curl.bin"], check=True))
        elapsed = time.perf_counter() - started

        for name, t in results.items():
            mib = up_mib if "put" in name else down_mib
            print(f"{name:20s} {t:8.2f} s  {mib / t:8.1f} MiB/s")
        print(f"FTP download  {results['curl ftp get'] / results['zolvet ftp get']:.0%} of curl (goal >= 90 %)")
        print(f"SFTP download {results['openssh sftp get'] / results['zolvet sftp get']:.0%} of sftp (goal >= 80 %)")
        print(f"chunked upload {results['curl ftp put'] / results['zolvet chunked put']:.0%} of curl -T (goal >= 50 %)")
        print(f"progress events {bench.events} in {elapsed:.1f} s ({bench.events / elapsed:.1f}/s)")
        print(f"host peak RSS {host.peak_rss_mib():.0f} MiB ({size // (1024 * 1024)} MiB downloaded)")
        host.close()
    finally:
        proftpd.stop()
        sshd.stop()
        subprocess.run(["rm", "-rf", str(work)])


if __name__ == "__main__":
    main()
