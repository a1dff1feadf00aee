#!/usr/bin/python3
"""ftp_local_export through zolvet-host side by side with the command-line
tools, in one run over one tree (default 20,000 files totalling 1 GB):

- to .zip against Info-ZIP's `zip -r -6 -X -q` (goal: at most 1.1x its wall time);
- to .tar.gz against `tar -cf - | gzip -6` (goal: at most 1.1x).

Prints both ratios and the host's peak RSS before and after the exports (it
should stay flat: contents stream through fixed buffers).

usage: bench/local_export.py <path to zolvet-host> [files] [total MiB]
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_host import TimedHost  # noqa: E402


def make_tree(root: Path, files: int, total_mib: int):
    rng = random.Random(7)
    size = total_mib * 1024 * 1024 // files
    # Half random, half repeated text: neither all compressible nor none.
    noise = os.urandom(size // 2 + 1)
    words = (b"lorem ipsum dolor sit amet " * (size // 27 + 2))[: size - size // 2]
    for i in range(files):
        folder = root / f"d{i % 100:02d}" / f"e{i % 7}"
        folder.mkdir(parents=True, exist_ok=True)
        start = rng.randrange(0, 64)
        (folder / f"f{i}.txt").write_bytes(noise[start:] + noise[:start] + words)


def timed(fn):
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def main():
    binary = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    total = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    work = Path(tempfile.mkdtemp(prefix="zolvet-export-bench-"))
    try:
        tree = work / "tree"
        make_tree(tree, files, total)
        out = work / "out"
        out.mkdir()
        subprocess.run(["sync"], check=True)
        host = TimedHost(binary, work / "home")
        host.call_ok("ftp_local_list", {"path": str(out)})
        rss_before = host.peak_rss_mib()
        ours_zip, answer = host.call_ok("ftp_local_export", {"sources": [str(tree)], "dest": str(out / "a.zip")})
        ref_zip = timed(lambda: subprocess.run(["zip", "-r", "-6", "-X", "-q", str(out / "b.zip"), "tree"],
                                               cwd=work, check=True))
        ours_tgz, _ = host.call_ok("ftp_local_export", {"sources": [str(tree)], "dest": str(out / "a.tar.gz")})
        ref_tgz = timed(lambda: subprocess.run(f"tar -cf - tree | gzip -6 > {out / 'b.tar.gz'}", shell=True,
                                               cwd=work, check=True))
        rss_after = host.peak_rss_mib()
        host.close()
        print(f"tree: {files} files, {total} MiB; archived files {answer['files']}")
        print(f"zip:    ours {ours_zip:.2f} s, zip -r -6 {ref_zip:.2f} s, ratio {ours_zip / ref_zip:.2f} (goal <= 1.1)")
        print(f"tar.gz: ours {ours_tgz:.2f} s, tar|gzip -6 {ref_tgz:.2f} s, ratio {ours_tgz / ref_tgz:.2f} (goal <= 1.1)")
        print(f"host peak RSS: {rss_before:.1f} MiB before, {rss_after:.1f} MiB after")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
