#!/usr/bin/python3
"""ftp_local_write_text of a 3-byte file in a folder of its own and beside
100,000 other files, through zolvet-host: the save must not read the folder
(goal: within 2x of the save alone). Prints the median of each and the ratio.

usage: bench/save_beside_many_files.py <path to zolvet-host> [files] [saves]
"""
import statistics
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_host import TimedHost  # noqa: E402


def median_save(host, target, saves):
    target.write_text("old")
    times = [host.call_ok("ftp_local_write_text", {"path": str(target), "content": "new"})[0] for _ in range(saves)]
    return statistics.median(times)


def main():
    binary = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    saves = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    work = Path(tempfile.mkdtemp(prefix="zolvet-save-bench-"))
    try:
        alone, crowded = work / "alone", work / "crowded"
        alone.mkdir()
        crowded.mkdir()
        for i in range(files):
            (crowded / f".other-{i}.txt.{i + 1}.0.tmp").touch()
        host = TimedHost(binary, work / "home")
        t_alone = median_save(host, alone / "notes.txt", saves)
        t_crowded = median_save(host, crowded / "notes.txt", saves)
        host.close()
        print(f"alone {t_alone * 1000:.2f} ms, beside {files} files {t_crowded * 1000:.2f} ms, "
              f"ratio {t_crowded / t_alone:.2f} (goal 2)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
