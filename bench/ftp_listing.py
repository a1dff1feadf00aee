#!/usr/bin/python3
"""ftp_list_dir on a folder of 50,000 files through zolvet-host, side by side
with OpenSSH's sftp (-b, "ls -la") over SFTP and curl fetching the raw LIST
over FTP, in one run. Goals: SFTP at most 1.2x sftp, FTP at most 1.5x curl
(our parsing and sorting included).

usage: bench/ftp_listing.py <path to zolvet-host> [files] [rounds]

Needs root (sshd runs for the test user of scripts/install-deps.sh --tests)
and the test packages (openssh-server, python3-pyftpdlib, curl).
"""
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_host import TimedHost  # noqa: E402
from ftp_fixtures import SFTP_USER, ScriptedFtp, Sshd  # noqa: E402


def timed(fn, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    binary = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 50_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    work = Path(tempfile.mkdtemp(prefix="zolvet-bench-ftp-"))
    sshd = Sshd(work / "sshd")
    ftp_root = work / "ftp"
    ftp_root.mkdir()
    ftp = ScriptedFtp(ftp_root)
    try:
        for i in range(files):
            name = f"file-{i:06d}.txt"
            sshd.put(f"big/{name}", b"x")
            (ftp_root / "big").mkdir(exist_ok=True)
            (ftp_root / "big" / name).write_bytes(b"x")
        key = work / "key"
        key.write_text(sshd.key)
        key.chmod(0o600)
        host = TimedHost(binary, work / "home")
        call = host.send("ftp_connect", sshd.connect_args())
        while True:  # accept the host key once
            line = host.proc.stdout.readline()
            if b'"ssh:host_key_prompt"' in line:
                rid = json.loads(line)["payload"]["requestId"]
                host.call_ok("ssh_host_key_respond", {"requestId": rid, "accept": True})
                break
        host.wait(call)
        host.call_ok("ftp_connect", ftp.connect_args())
        big_sftp = str(sshd.root / "big")

        def ours_sftp():
            assert len(host.call_ok("ftp_list_dir", {"connId": "s1", "path": big_sftp})[1]) == files

        def openssh_sftp():
            subprocess.run(["sftp", "-q", "-b", "-", "-i", str(key), "-o", "StrictHostKeyChecking=no",
                            "-o", "UserKnownHostsFile=/dev/null", "-P", str(sshd.port), f"{SFTP_USER}@127.0.0.1"],
                           input=f"ls -la {big_sftp}\n", capture_output=True, text=True, check=True)

        def ours_ftp():
            assert len(host.call_ok("ftp_list_dir", {"connId": "c1", "path": "/big"})[1]) == files

        def curl_ftp():
            subprocess.run(["curl", "-s", "-u", f"{ftp.user}:{ftp.password}", f"ftp://127.0.0.1:{ftp.port}/big/"],
                           capture_output=True, check=True)

        results = {name: timed(fn, rounds) for name, fn in
                   [("zolvet sftp", ours_sftp), ("openssh sftp", openssh_sftp),
                    ("zolvet ftp", ours_ftp), ("curl ftp", curl_ftp)]}
        for name, t in results.items():
            print(f"{name:14s} {t * 1000:9.1f} ms (median of {rounds})")
        print(f"SFTP ratio {results['zolvet sftp'] / results['openssh sftp']:.2f}x (goal <= 1.2x)")
        print(f"FTP ratio  {results['zolvet ftp'] / results['curl ftp']:.2f}x (goal <= 1.5x)")
        host.close()
    finally:
        ftp.kill()
        sshd.stop()
        subprocess.run(["rm", "-rf", str(work)])


if __name__ == "__main__":
    main()
