#!/usr/bin/python3
"""git_history with a path filter and code_repo_clone through zolvet-host
against the git CLI, alternating, median of the rounds. Goals: (a) the
history of one file in a 10,000-commit, 1,000-file repository (made with
`git fast-import`, the file touched 10 times) at most 2x
`git log --topo-order --format=%H -- <path>`; (b) code_repo_clone of a 50 MB
repository over smart HTTP at most 1.25x `git clone` of the same URL.

usage: bench/git_read_vs_cli.py <path to zolvet-host> [rounds]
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
from git_fixtures import GitHttp, git, make_bare  # noqa: E402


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


def name_of(k):
    return f"d{k // 100:03d}/f{k:04d}.txt"


def fast_import(repo: Path, commits=10_000, files=1_000, touches=10):
    """Every file at first; then each commit changes one file in turn, and
    the target file only every commits/touches commits."""
    target = name_of(77)
    every = commits // touches
    lines = []
    for i in range(commits):
        path = target if i % every == every - 1 else name_of(i % files)
        if path == target and i % every != every - 1:
            path = "other.txt"
        body = f"c{i}"
        lines += ["commit refs/heads/main", f"committer B <b@x> {1_600_000_000 + i} +0000", f"data {len(body)}", body]
        if i == 0:
            for k in range(files):
                lines += [f"M 100644 inline {name_of(k)}", "data 2", "f"]
        lines += [f"M 100644 inline {path}", f"data {len(body)}", body, ""]
    subprocess.run(["git", "fast-import", "--quiet"], cwd=repo, input="\n".join(lines).encode(), check=True)
    git("checkout", "-q", "main", cwd=repo)
    return target


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    work = Path(tempfile.mkdtemp(prefix="zolvet-bench-gitread-"))
    host = TimedHost(binary, work / "home")
    mirrors = host.data / "users" / "bench" / "workspace-mirror"
    try:
        repo = mirrors / "hist"
        repo.mkdir(parents=True)
        git("init", "-q", "-b", "main", str(repo))
        target = fast_import(repo)
        args = {"repoPath": str(repo), "path": target, "limit": 500}
        ours, theirs = alternate(lambda: host.call_ok("git_history", args)[0],
                                 lambda: cli("log", "--topo-order", "--format=%H", "--", target, cwd=repo), rounds)
        print(f"history of one file: {ours * 1000:.1f} ms vs {theirs * 1000:.1f} ms, ratio {ours / theirs:.2f}")

        served = work / "served"
        served.mkdir()
        make_bare(served, "big", {f"blob{i}.bin": os.urandom(1 << 20).hex()[: 1 << 20] for i in range(50)})
        server = GitHttp(work / "nginx", served)
        try:
            url = server.url("big")
            cli_url = url.replace("http://", f"http://{server.user}:{server.password}@")
            n = [0]

            def ours_clone():
                n[0] += 1
                dest = work / f"clone{n[0]}"
                elapsed, _ = host.call_ok("code_repo_clone", {"dest": str(dest), "url": url,
                                                              "username": server.user, "token": server.password})
                shutil.rmtree(dest)
                return elapsed

            def cli_clone():
                dest = work / "cli-clone"
                elapsed = cli("clone", "-q", cli_url, str(dest))
                shutil.rmtree(dest)
                return elapsed

            ours, theirs = alternate(ours_clone, cli_clone, rounds)
            print(f"clone 50 MB over smart HTTP: {ours * 1000:.0f} ms vs {theirs * 1000:.0f} ms, "
                  f"ratio {ours / theirs:.2f}")
        finally:
            server.stop()
    finally:
        host.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
