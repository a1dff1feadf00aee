#!/usr/bin/python3
"""Update and bundle downloads through zolvet-host against curl, from a local
nginx over TLS, side by side in one run:

  (a) one large installer (a Debian package whose data member is random
      bytes): download_update against `curl -s <url> | tee <file> | sha256sum`,
      throughput of each and the host's resident memory growth;
  (b) 16 extension bundles of 8 MiB at once: download_extension_bundle
      against `curl --parallel` writing the files, then `sha256sum` of them.

Each side runs `rounds` times, alternating; medians are compared.

usage: bench/update_download.py <zolvet-host, Release build> [installer MiB] [rounds]
"""
import hashlib
import io
import os
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

from bench_host import TimedHost
from http_vs_curl import start_nginx


def ar_member(name: bytes, size: int) -> bytes:
    return (name.ljust(16) + b"0".ljust(12) + b"0".ljust(6) + b"0".ljust(6) + b"100644".ljust(8) +
            str(size).encode().ljust(10) + b"`\n")


def write_package(path: Path, mib: int):
    control = io.BytesIO()
    with tarfile.open(fileobj=control, mode="w:gz") as tar:
        text = b"Package: zolvet\nVersion: 99.0.0\nArchitecture: amd64\n"
        info = tarfile.TarInfo("./control")
        info.size = len(text)
        tar.addfile(info, io.BytesIO(text))
    control = control.getvalue()
    digest = hashlib.sha256()
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        def put(data):
            f.write(data)
            digest.update(data)
        put(b"!<arch>\n")
        put(ar_member(b"debian-binary", 4) + b"2.0\n")
        put(ar_member(b"control.tar.gz", len(control)) + control + (b"\n" if len(control) % 2 else b""))
        put(ar_member(b"data.tar", mib << 20))
        for _ in range(mib):
            put(block)
    return digest.hexdigest()


def rss_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = Path(tempfile.mkdtemp(prefix="zolvet-update-bench-"))
    nginx, _, base, ca = start_nginx(work, 0)
    root = work / "www"
    package_sha = write_package(root / "big.deb", mib)
    bundles = []
    for i in range(16):
        data = os.urandom(8 << 20)
        (root / f"b{i}.js").write_bytes(data)
        bundles.append(hashlib.sha256(data).hexdigest())

    os.environ["ZOLVET_RELEASE_HOSTS"] = "127.0.0.1"
    os.environ["ZOLVET_RELEASE_CA_FILE"] = ca
    home = work / "home"
    host = TimedHost(binary, home)
    host.call("workspace_db_get_pref", {"workspaceId": "w", "key": "k"})
    start_rss = rss_kib(host.proc.pid, "VmRSS")
    out = work / "curl"
    out.mkdir()

    ours_a, curl_a, ours_b, curl_b = [], [], [], []
    try:
        for _ in range(rounds):
            t = time.monotonic()
            line = host.wait(host.send("download_update", {"request": {
                "url": f"{base}/big.deb", "filename": "big.deb", "sha256": package_sha}}))
            ours_a.append(time.monotonic() - t)
            assert b'"ok"' in line, line[:300]

            t = time.monotonic()
            subprocess.run(["bash", "-o", "pipefail", "-c",
                            f"curl -s --cacert {ca} {base}/big.deb | tee {out}/big.deb | sha256sum"],
                           check=True, stdout=subprocess.DEVNULL)
            curl_a.append(time.monotonic() - t)

            t = time.monotonic()
            calls = [host.send("download_extension_bundle", {"request": {
                "url": f"{base}/b{i}.js", "slug": f"s{i}", "version": "1.0.0", "sha256": bundles[i]}})
                for i in range(16)]
            for c in calls:
                line = host.wait(c)
                assert b'"ok"' in line, line[:300]
            ours_b.append(time.monotonic() - t)

            t = time.monotonic()
            args = ["curl", "-s", "--parallel", "--parallel-max", "16", "--cacert", ca]
            for i in range(16):
                args += ["-o", str(out / f"b{i}.js"), f"{base}/b{i}.js"]
            subprocess.run(args, check=True)
            subprocess.run(["sha256sum"] + [str(out / f"b{i}.js") for i in range(16)], check=True,
                           stdout=subprocess.DEVNULL)
            curl_b.append(time.monotonic() - t)
        peak = rss_kib(host.proc.pid, "VmHWM")
    finally:
        host.proc.stdin.close()
        host.proc.wait(30)
        nginx.terminate()
        nginx.wait(10)
        subprocess.run(["rm", "-rf", str(work)])

    size = (mib << 20) / (1 << 20)
    a, ca_ = statistics.median(ours_a), statistics.median(curl_a)
    b, cb = statistics.median(ours_b), statistics.median(curl_b)
    print(f"(a) {mib} MiB installer: download_update {a:.2f} s ({size / a:.0f} MiB/s), "
          f"curl | tee | sha256sum {ca_:.2f} s ({size / ca_:.0f} MiB/s): throughput {ca_ / a:.2f}x of curl")
    print(f"    host resident memory: {start_rss // 1024} MiB at start, peak {peak // 1024} MiB "
          f"(+{(peak - start_rss) // 1024} MiB)")
    print(f"(b) 16 x 8 MiB bundles: download_extension_bundle {b:.2f} s, curl --parallel + sha256sum {cb:.2f} s: "
          f"throughput {cb / b:.2f}x of curl")


if __name__ == "__main__":
    main()
