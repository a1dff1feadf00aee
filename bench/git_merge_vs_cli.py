#!/usr/bin/python3
"""git_merge_remote and git_resolve through zolvet-host against the git CLI
on identical fresh copies, alternating, median of the rounds. Goals: (a) a
merge of a remote branch that changed 2,000 files of a 10,000-file tree into
a branch that changed 2,000 others, from a bare remote reached by its path,
at most 1.0x `git pull --no-rebase --no-edit`; (b) settling 1,000 conflicted
files with this device's side at most 1.5x
`git checkout --ours -- . && git add -A && git commit --no-edit`.

usage: bench/git_merge_vs_cli.py <path to zolvet-host> [rounds]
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
from git_fixtures import GIT_ENV, git  # noqa: E402


def cli(*args, cwd=None, check=True):
    env = dict(os.environ)
    env.update(GIT_ENV)
    start = time.perf_counter()
    subprocess.run(["git", *args], cwd=cwd, env=env, check=check, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def shell(script, cwd):
    env = dict(os.environ)
    env.update(GIT_ENV)
    start = time.perf_counter()
    subprocess.run(["sh", "-c", script], cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def write_files(folder: Path, names, text):
    for name in names:
        p = folder / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text + name + "\n")


def commit_all(folder: Path, message):
    git("add", "-A", cwd=folder)
    git("commit", "-q", "-m", message, cwd=folder)


def histories(work: Path, name: str, files: int, remote_changes, local_changes):
    """A bare remote and a local clone whose histories diverged."""
    bare = work / f"{name}.git"
    git("init", "-q", "--bare", "-b", "main", str(bare))
    seed = work / f"{name}-seed"
    git("init", "-q", "-b", "main", str(seed))
    names = [f"d{i // 100:03d}/f{i:05d}.txt" for i in range(files)]
    write_files(seed, names, "base ")
    commit_all(seed, "base")
    git("push", "-q", str(bare), "main:main", cwd=seed)
    local = work / f"{name}-local"
    git("clone", "-q", str(bare), str(local))
    write_files(seed, [names[i] for i in remote_changes], "remote ")
    commit_all(seed, "remote")
    git("push", "-q", str(bare), "main:main", cwd=seed)
    write_files(local, [names[i] for i in local_changes], "local ")
    commit_all(local, "local")
    return local


def alternate(ours, theirs, rounds):
    a, b = [], []
    for _ in range(rounds):
        a.append(ours())
        b.append(theirs())
    return statistics.median(a), statistics.median(b)


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    work = Path(tempfile.mkdtemp(prefix="zolvet-bench-merge-"))
    host = TimedHost(binary, work / "home")
    mirrors = host.data / "users" / "bench" / "workspace-mirror"
    mirrors.mkdir(parents=True)
    n = [0]

    def fresh(template: Path, where: Path):
        n[0] += 1
        dest = where / f"copy{n[0]}"
        shutil.copytree(template, dest, symlinks=True)
        return dest

    try:
        merge_template = histories(work, "merge", 10_000, range(2_000), range(2_000, 4_000))

        def ours_merge():
            repo = fresh(merge_template, mirrors)
            elapsed, out = host.call_ok("git_merge_remote", {"repoPath": str(repo)})
            assert out["status"] == "merged", out
            shutil.rmtree(repo)
            return elapsed

        def cli_merge():
            repo = fresh(merge_template, work)
            elapsed = cli("pull", "-q", "--no-rebase", "--no-edit", cwd=repo)
            shutil.rmtree(repo)
            return elapsed

        ours, theirs = alternate(ours_merge, cli_merge, rounds)
        print(f"merge 2,000 + 2,000 of 10,000: {ours * 1000:.0f} ms vs {theirs * 1000:.0f} ms, "
              f"ratio {ours / theirs:.2f}")

        conflict_template = histories(work, "conflict", 1_000, range(1_000), range(1_000))
        cli("fetch", "-q", cwd=conflict_template)
        cli("merge", "-q", "--no-edit", "origin/main", cwd=conflict_template, check=False)
        paths = git("diff", "--name-only", "--diff-filter=U", cwd=conflict_template).splitlines()
        assert len(paths) == 1_000, len(paths)
        resolutions = [[p, "local"] for p in paths]

        def ours_resolve():
            repo = fresh(conflict_template, mirrors)
            elapsed, _ = host.call_ok("git_resolve", {"repoPath": str(repo), "resolutions": resolutions})
            shutil.rmtree(repo)
            return elapsed

        def cli_resolve():
            repo = fresh(conflict_template, work)
            elapsed = shell("git checkout --ours -- . && git add -A && git commit -q --no-edit", repo)
            shutil.rmtree(repo)
            return elapsed

        ours, theirs = alternate(ours_resolve, cli_resolve, rounds)
        print(f"resolve 1,000 conflicts: {ours * 1000:.0f} ms vs {theirs * 1000:.0f} ms, ratio {ours / theirs:.2f}")
    finally:
        host.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
