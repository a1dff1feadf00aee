#!/usr/bin/python3
"""git_status and git_clone through zolvet-host against the git CLI on the
same folders, alternating, median of the rounds. Goals: (a) git_status on a
10,000-file work tree, clean and with 1,000 modified and 500 untracked files,
at most 1.6x `git status --porcelain`; (b) git_clone of a 50 MB repository
from git daemon at most 1.25x `git clone` of the same URL. Prints each
ratio and the time the host spends outside libgit2 (the host's answer time
minus the same libgit2 work timed in process is not measurable from here, so
the host's round trip of a no-op git command stands in for it).

usage: bench/git_vs_cli.py <path to zolvet-host> [rounds]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_host import TimedHost  # noqa: E402
from git_fixtures import GitDaemon, git, make_bare  # noqa: E402


def cli(*args, cwd=None):
    start = time.perf_counter()
    subprocess.run(["git", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def alternate(ours, theirs, rounds):
    a, b = [], []
    for _ in range(rounds):
        a.append(ours())
        b.append(theirs())
    return statistics.median(a), statistics.median(b)


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    work = Path(tempfile.mkdtemp(prefix="zolvet-bench-git-"))
    host = TimedHost(binary, work / "home")
    mirrors = host.data / "users" / "bench" / "workspace-mirror"
    try:
        repo = mirrors / "tree"
        host.call_ok("git_init_or_open", {"repoPath": str(repo)})
        for i in range(10_000):
            d = repo / f"d{i // 100:03d}"
            d.mkdir(exist_ok=True)
            (d / f"f{i:05d}.txt").write_text(f"file {i}\n")
        host.call_ok("git_commit_all", {"repoPath": str(repo), "message": "tree"})
        noop, _ = host.call_ok("git_status", {"repoPath": str(mirrors / "none")})
        status = lambda: host.call_ok("git_status", {"repoPath": str(repo)})[0]  # noqa: E731
        porcelain = lambda: cli("status", "--porcelain", cwd=repo)  # noqa: E731
        ours, theirs = alternate(status, porcelain, rounds)
        print(f"status clean: {ours * 1000:.1f} ms vs {theirs * 1000:.1f} ms, ratio {ours / theirs:.2f}")
        for i in range(1_000):
            (repo / f"d{i // 100:03d}" / f"f{i:05d}.txt").write_text(f"changed {i}\n")
        for i in range(500):
            (repo / f"new{i:03d}.txt").write_text("new\n")
        ours, theirs = alternate(status, porcelain, rounds)
        print(f"status dirty: {ours * 1000:.1f} ms vs {theirs * 1000:.1f} ms, ratio {ours / theirs:.2f}")
        print(f"host round trip of a git command without libgit2 work: {noop * 1000:.2f} ms")

        served = work / "served"
        served.mkdir()
        make_bare(served, "big", {f"blob{i}.bin": os.urandom(1 << 20).hex()[: 1 << 20] for i in range(50)})
        daemon = GitDaemon(served)
        try:
            n = [0]

            def ours_clone():
                n[0] += 1
                dest = mirrors / f"clone{n[0]}"
                elapsed, _ = host.call_ok("git_clone", {"repoPath": str(dest), "url": daemon.url("big")})
                shutil.rmtree(dest)
                return elapsed

            def cli_clone():
                dest = work / "cli-clone"
                elapsed = cli("clone", "-q", daemon.url("big"), str(dest))
                shutil.rmtree(dest)
                return elapsed

            ours, theirs = alternate(ours_clone, cli_clone, rounds)
            print(f"clone 50 MB: {ours * 1000:.0f} ms vs {theirs * 1000:.0f} ms, ratio {ours / theirs:.2f}")
        finally:
            daemon.stop()
    finally:
        host.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
