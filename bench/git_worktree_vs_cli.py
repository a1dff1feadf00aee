#!/usr/bin/python3
"""Work-tree calls on many files through zolvet-host against the git CLI on
identical fresh copies, alternating, medians of the rounds and the ratio of
the medians:

  (a) git_merge_remote fast-forwarding to a commit that adds 5,000 files,
      its objects already fetched, against `git merge --ff-only origin/main`;
  (b) git_commit_all of 2,000 new files against `git add -A && git commit`;
  (c) git_changes of 20,000 new files against
      `git status --porcelain --untracked-files=all`.

With --count, each row is also run once under `strace -f -c` (every thread
of the host, attached around the one call; git from its start) and the
readlink and stat-family calls per file are printed beside git's (the goal:
per file, no more calls than git makes).

usage: bench/git_worktree_vs_cli.py <path to zolvet-host> [rounds=5] [rows=abc] [--count]
"""
import os
import shutil
import signal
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

STAT_CALLS = ("stat", "lstat", "fstat", "newfstatat", "fstatat64", "statx")


def git_env():
    env = dict(os.environ)
    env.update(GIT_ENV)
    return env


def shell(script, cwd):
    start = time.perf_counter()
    subprocess.run(["sh", "-c", script], cwd=cwd, env=git_env(), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def write_files(folder: Path, names, text):
    for name in names:
        p = folder / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text + name + "\n")


def names(count, prefix):
    return [f"{prefix}{i // 100:03d}/f{i:05d}.txt" for i in range(count)]


def fast_forward_template(work: Path, added: int) -> Path:
    """A clone one commit behind its remote, that commit's objects fetched."""
    bare = work / "ff.git"
    git("init", "-q", "--bare", "-b", "main", str(bare))
    seed = work / "ff-seed"
    git("init", "-q", "-b", "main", str(seed))
    write_files(seed, ["README.txt"], "base ")
    git("add", "-A", cwd=seed)
    git("commit", "-q", "-m", "base", cwd=seed)
    git("push", "-q", str(bare), "main:main", cwd=seed)
    local = work / "ff-local"
    git("clone", "-q", str(bare), str(local))
    write_files(seed, names(added, "n"), "added ")
    git("add", "-A", cwd=seed)
    git("commit", "-q", "-m", "added", cwd=seed)
    git("push", "-q", str(bare), "main:main", cwd=seed)
    git("fetch", "-q", cwd=local)
    return local


def untracked_template(work: Path, files: int, base_commit: bool) -> Path:
    repo = work / f"new-{files}"
    git("init", "-q", "-b", "main", str(repo))
    if base_commit:
        write_files(repo, ["README.txt"], "base ")
        git("add", "-A", cwd=repo)
        git("commit", "-q", "-m", "base", cwd=repo)
    write_files(repo, names(files, "u"), "new ")
    return repo


def strace_counts(out: Path):
    """{syscall: calls} from an `strace -c` summary."""
    counts = {}
    for line in out.read_text().splitlines():
        words = line.split()
        if len(words) >= 5 and words[-1].isidentifier() and words[3].isdigit():
            counts[words[-1]] = int(words[3])
    return counts


def traced_host_call(host: TimedHost, cmd, args, out: Path):
    """The host's system calls (all threads) over one call."""
    tracer = subprocess.Popen(["strace", "-f", "-c", "-o", str(out), "-p", str(host.proc.pid)],
                              stderr=subprocess.PIPE, text=True)
    line = tracer.stderr.readline()  # "Process N attached with M threads"
    if "attached" not in line:
        raise RuntimeError(f"strace did not attach: {line}")
    host.call_ok(cmd, args)
    tracer.send_signal(signal.SIGINT)
    tracer.communicate(timeout=60)
    return strace_counts(out)


def traced_cli(script, cwd, out: Path):
    subprocess.run(["strace", "-f", "-c", "-o", str(out), "sh", "-c", script], cwd=cwd, env=git_env(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return strace_counts(out)


def per_file(counts, files):
    stats = sum(counts.get(name, 0) for name in STAT_CALLS)
    return f"readlink {counts.get('readlink', 0)} ({counts.get('readlink', 0) / files:.2f}/file), " \
           f"stat family {stats} ({stats / files:.2f}/file)"


class Row:
    """One row: a template copied fresh for every run of either side."""

    def __init__(self, label, template, files, cmd, args_of, script):
        self.label, self.template, self.files = label, template, files
        self.cmd, self.args_of, self.script = cmd, args_of, script


def main():
    args = [a for a in sys.argv[1:] if a != "--count"]
    count = "--count" in sys.argv
    binary = args[0]
    rounds = int(args[1]) if len(args) > 1 else 5
    wanted = args[2] if len(args) > 2 else "abc"
    work = Path(tempfile.mkdtemp(prefix="zolvet-bench-worktree-"))
    host = TimedHost(binary, work / "home")
    mirrors = host.data / "users" / "bench" / "workspace-mirror"
    mirrors.mkdir(parents=True)
    serial = [0]

    def fresh(template: Path, where: Path):
        serial[0] += 1
        dest = where / f"copy{serial[0]}"
        shutil.copytree(template, dest, symlinks=True)
        return dest

    rows = []
    try:
        if "a" in wanted:
            rows.append(Row("(a) fast-forward adding 5,000 files", fast_forward_template(work, 5_000), 5_000,
                            "git_merge_remote", lambda repo: {"repoPath": str(repo)},
                            "git merge -q --ff-only origin/main"))
        if "b" in wanted:
            rows.append(Row("(b) commit of 2,000 new files", untracked_template(work, 2_000, True), 2_000,
                            "git_commit_all", lambda repo: {"repoPath": str(repo), "message": "bench"},
                            "git add -A && git commit -q -m bench"))
        if "c" in wanted:
            template = untracked_template(work, 20_000, True)
            rows.append(Row("(c) changes of 20,000 new files", template, 20_000,
                            "git_changes", lambda repo: {"repoPath": str(repo)},
                            "git status --porcelain --untracked-files=all"))
        for row in rows:
            ours, theirs = [], []
            for _ in range(rounds):
                repo = fresh(row.template, mirrors)
                elapsed, _ = host.call_ok(row.cmd, row.args_of(repo))
                ours.append(elapsed)
                shutil.rmtree(repo)
                repo = fresh(row.template, work)
                theirs.append(shell(row.script, repo))
                shutil.rmtree(repo)
            a, b = statistics.median(ours), statistics.median(theirs)
            print(f"{row.label}: {a * 1000:.0f} ms vs {b * 1000:.0f} ms, ratio {a / b:.2f} "
                  f"(ours {min(ours) * 1000:.0f}-{max(ours) * 1000:.0f}, "
                  f"git {min(theirs) * 1000:.0f}-{max(theirs) * 1000:.0f} ms)", flush=True)
            if count:
                repo = fresh(row.template, mirrors)
                counts = traced_host_call(host, row.cmd, row.args_of(repo), work / "strace-host.txt")
                shutil.rmtree(repo)
                repo = fresh(row.template, work)
                theirs_counts = traced_cli(row.script, repo, work / "strace-cli.txt")
                shutil.rmtree(repo)
                print(f"    host: {per_file(counts, row.files)}")
                print(f"    git:  {per_file(theirs_counts, row.files)}", flush=True)
        print(f"load average {' '.join(Path('/proc/loadavg').read_text().split()[:3])}")
    finally:
        host.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
