#!/usr/bin/python3
"""git_status and git_clone through zolvet-host against the git CLI on the
same folders, alternating, median of the rounds. Goals: (a) git_status on a
10,000-file work tree, clean and with 1,000 modified and 500 untracked files,
at most 1.6x `git status --porcelain`; (b) git_clone of a 50 MB repository
from git daemon at most 1.25x `git clone` of the same URL. Prints each
ratio and the time the host spends outside libgit2 (the host's answer time
minus the same libgit2 work timed in process is not measurable from here, so
the host's round trip of a no-op git command stands in for it).

Further goals, each against the CLI on the same repository: (c) git_status
of 20,000 new (untracked) files at most 2x `git status --porcelain`; (d)
git_history with a path filter over 20,000 commits at most 1.5x `git log
--topo-order -- <path>`; (e) code_repo_commits at limits 1, 300 and 2,000 on
those commits at most 1.5x `git log -n N` plus `git rev-list
--max-count=6000 --remotes`; (f) git_clone of a 100,000-file repository from
git daemon and (g) a clean git_status of the clone, each at most 1.5x the
CLI; (h) git_file_at_head of a 64 MiB blob of random bytes under 3 s and at
most 3.5x the blob above the host's idle memory (its peak set size); (i)
git_commit_all of 2,000 new files in folders at most 1.5x `git add -A` plus
`git commit` of the same files.

usage: bench/git_vs_cli.py <path to zolvet-host> [rounds] [cases, e.g. abh]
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


def fast_import(repo: Path, stream: bytes):
    subprocess.run(["git", "fast-import", "--quiet"], cwd=repo, input=stream, check=True)


def long_history(repo: Path, commits: int, path: str, every: int):
    """`commits` commits on main, each changing one of 100 files; `path`
    changes in every `every`-th."""
    git("init", "-q", "-b", "main", str(repo))
    out = []
    for i in range(commits):
        name = path if i % every == 0 else f"f/{i % 100:02d}.txt"
        data = f"{i}\n".encode()
        msg = f"c{i}".encode()
        out.append(b"commit refs/heads/main\nmark :%d\ncommitter T <t@example.invalid> %d +0000\n" % (i + 1, 1_600_000_000 + i))
        out.append(b"data %d\n%s\n" % (len(msg), msg))
        if i:
            out.append(b"from :%d\n" % i)
        out.append(b"M 100644 inline %s\ndata %d\n%s\n" % (name.encode(), len(data), data))
    fast_import(repo, b"".join(out))


def wide_tree(repo: Path, files: int):
    """One commit of `files` small files in folders of 100."""
    git("init", "-q", "--bare", "-b", "main", str(repo))
    out = [b"commit refs/heads/main\ncommitter T <t@example.invalid> 1600000000 +0000\ndata 4\nwide\n"]
    for i in range(files):
        data = f"file {i}\n".encode()
        out.append(b"M 100644 inline d%04d/f%06d.txt\ndata %d\n%s\n" % (i // 100, i, len(data), data))
    fast_import(repo, b"".join(out))


def report(label, ours, theirs, goal):
    ratio = ours / theirs
    print(f"{label}: {ours * 1000:.1f} ms vs {theirs * 1000:.1f} ms, ratio {ratio:.2f} (goal {goal}x)")


def later_cases(host, work, mirrors, rounds, cases):
    if "c" in cases:
        repo = mirrors / "untracked"
        host.call_ok("git_init_or_open", {"repoPath": str(repo)})
        for i in range(20_000):
            (repo / f"u{i:05d}.txt").write_text("new\n")
        ours, theirs = alternate(lambda: host.call_ok("git_status", {"repoPath": str(repo)})[0],
                                 lambda: cli("status", "--porcelain", cwd=repo), rounds)
        report("(c) status of 20,000 new files", ours, theirs, 2)
    if "d" in cases or "e" in cases:
        bare = work / "long.git"
        source = work / "long-src"
        long_history(source, 20_000, "p/target.txt", 50)
        git("clone", "-q", "--bare", str(source), str(bare))
        if "d" in cases:
            repo = mirrors / "long"
            git("clone", "-q", str(bare), str(repo))
            args = {"repoPath": str(repo), "path": "p/target.txt", "limit": 500}
            ours, theirs = alternate(lambda: host.call_ok("git_history", args)[0],
                                     lambda: cli("log", "--topo-order", "-n", "500", "--", "p/target.txt", cwd=repo),
                                     rounds)
            report("(d) history with a path filter, 20,000 commits", ours, theirs, 1.5)
        if "e" in cases:
            repo = work / "code" / "long"
            git("clone", "-q", str(bare), str(repo))
            for n in (1, 300, 2_000):
                def theirs(n=n):
                    return cli("log", f"-n{n}", cwd=repo) + cli("rev-list", "--max-count=6000", "--remotes", cwd=repo)
                ours, theirs_t = alternate(
                    lambda n=n: host.call_ok("code_repo_commits", {"repoPath": str(repo), "limit": n})[0], theirs,
                    rounds)
                report(f"(e) code_repo_commits limit {n}", ours, theirs_t, 1.5)
    if "f" in cases or "g" in cases:
        served = work / "wide-served"
        served.mkdir()
        wide_tree(served / "wide.git", 100_000)
        daemon = GitDaemon(served)
        try:
            n = [0]

            def ours_clone():
                n[0] += 1
                dest = mirrors / f"wide{n[0]}"
                elapsed, _ = host.call_ok("git_clone", {"repoPath": str(dest), "url": daemon.url("wide")})
                if n[0] > 1:
                    shutil.rmtree(dest)
                return elapsed

            def cli_clone():
                dest = work / "cli-wide"
                elapsed = cli("clone", "-q", daemon.url("wide"), str(dest))
                shutil.rmtree(dest)
                return elapsed

            clone_rounds = max(1, min(rounds, 3))
            ours, theirs = alternate(ours_clone, cli_clone, clone_rounds)
            report("(f) clone of 100,000 files", ours, theirs, 1.5)
            repo = mirrors / "wide1"
            host.call_ok("git_status", {"repoPath": str(repo)})
            cli("status", "--porcelain", cwd=repo)
            ours, theirs = alternate(lambda: host.call_ok("git_status", {"repoPath": str(repo)})[0],
                                     lambda: cli("status", "--porcelain", cwd=repo), rounds)
            report("(g) clean status of 100,000 files", ours, theirs, 1.5)
        finally:
            daemon.stop()
    if "i" in cases:
        ours_repo = mirrors / "commit"
        theirs_repo = work / "commit-cli"
        for repo in (ours_repo, theirs_repo):
            git("init", "-q", "-b", "main", str(repo))
            git("config", "user.name", "T", cwd=repo)
            git("config", "user.email", "t@example.invalid", cwd=repo)
        n = [0]

        def new_files(repo):
            n[0] += 1
            for i in range(2_000):
                path = repo / f"r{n[0]}" / f"d{i // 100:02d}" / f"f{i:04d}.txt"
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(f"{n[0]} {i}\n")

        def ours():
            new_files(ours_repo)
            return host.call_ok("git_commit_all", {"repoPath": str(ours_repo), "message": "many"})[0]

        def theirs():
            new_files(theirs_repo)
            return cli("add", "-A", cwd=theirs_repo) + cli("commit", "-q", "-m", "many", cwd=theirs_repo)
        ours_t, theirs_t = alternate(ours, theirs, rounds)
        report("(i) commit of 2,000 new files", ours_t, theirs_t, 1.5)
    if "h" in cases:
        repo = mirrors / "big-blob"
        host.call_ok("git_init_or_open", {"repoPath": str(repo)})
        (repo / "blob.bin").write_bytes(os.urandom(64 << 20))
        git("add", "blob.bin", cwd=repo)
        git("commit", "-q", "-m", "blob", cwd=repo)
        status = Path(f"/proc/{host.proc.pid}/status")

        def rss_mib():
            line = next(x for x in status.read_text().splitlines() if x.startswith("VmRSS:"))
            return int(line.split()[1]) / 1024
        idle = rss_mib()
        Path(f"/proc/{host.proc.pid}/clear_refs").write_text("5")  # the peak starts again from now
        elapsed, _ = host.call("git_file_at_head", {"repoPath": str(repo), "path": "blob.bin"})
        above = host.peak_rss_mib() - idle
        started = time.perf_counter()
        cli("show", "HEAD:blob.bin", cwd=repo)
        show = time.perf_counter() - started
        print(f"(h) file_at_head of 64 MiB random: {elapsed:.2f} s (goal < 3 s; git show {show:.2f} s), "
              f"peak {above:.0f} MiB above idle = {above / 64:.2f}x the blob (goal 3.5x)")


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    cases = sys.argv[3] if len(sys.argv) > 3 else "abcdefghi"
    work = Path(tempfile.mkdtemp(prefix="zolvet-bench-git-"))
    host = TimedHost(binary, work / "home")
    mirrors = host.data / "users" / "bench" / "workspace-mirror"
    try:
        if "h" in cases:
            # First, while the host's peak is still its start-up one.
            later_cases(host, work, mirrors, rounds, "h")
        later_cases(host, work, mirrors, rounds, cases.replace("a", "").replace("b", "").replace("h", ""))
        if "a" not in cases and "b" not in cases:
            return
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
