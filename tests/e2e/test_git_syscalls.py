"""The git commands on work trees of many files, counted in system calls
(strace -c) beside the git CLI on the same tree, and what they answer."""
import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from git_fixtures import git, git_daemon, git_http, make_bare, mirror_path  # noqa: F401  (fixtures)

STRACE = shutil.which("strace")
STAT_CALLS = "stat,lstat,newfstatat,statx,fstatat64"
NEW_FILES = 5_000
CLONED_FILES = 2_000


def counted_calls(summary: Path) -> int:
    """The total of the calls' column of strace -c's table."""
    total = 0
    for line in summary.read_text().splitlines():
        cells = line.split()
        if len(cells) >= 5 and re.fullmatch(r"[\d.]+", cells[0]) and cells[-1] != "total":
            total += int(cells[3])
    return total


class Traced:
    """strace -c on every thread of a running process (and those it starts)."""

    def __init__(self, pid, calls, out: Path):
        self.out = out
        # With -f, strace attaches every thread of the process and says so
        # in one line ("Process N attached with M threads").
        self.proc = subprocess.Popen([STRACE, "-f", "-c", "-e", f"trace={calls}", "-o", str(out), "-p", str(pid)],
                                     stderr=subprocess.PIPE, text=True)
        for line in self.proc.stderr:
            if "attached" in line:
                break

    def stop(self) -> int:
        self.proc.send_signal(signal.SIGINT)
        self.proc.communicate(timeout=60)
        return counted_calls(self.out)


def cli_calls(repo, calls, out: Path, *args) -> int:
    subprocess.run([STRACE, "-f", "-c", "-e", f"trace={calls}", "-o", str(out), "git", *args], cwd=repo,
                   check=True, capture_output=True)
    return counted_calls(out)


@pytest.fixture
def repo(host):
    path = mirror_path(host)
    host.call("git_init_or_open", {"repoPath": path, "branch": None})
    Path(path, "tracked.txt").write_text("one\n")
    Path(path, ".gitignore").write_text("*.log\n")
    git("add", "-A", cwd=path)
    git("commit", "-q", "-m", "first", cwd=path)
    return path


def test_status_answers_local_changes_for_each_kind_of_change(host, repo):
    def changes():
        return host.call("git_status", {"repoPath": repo})["hasLocalChanges"]

    assert changes() is False
    Path(repo, "skip.log").write_text("ignored\n")
    assert changes() is False
    # Folders git does not count: an empty one, one holding only ignored files.
    Path(repo, "empty").mkdir()
    Path(repo, "logs").mkdir()
    Path(repo, "logs", "run.log").write_text("ignored\n")
    assert changes() is False
    steps = [
        ("modified", lambda: Path(repo, "tracked.txt").write_text("two\n"),
         lambda: git("checkout", "--", "tracked.txt", cwd=repo)),
        ("staged only", lambda: (Path(repo, "staged.txt").write_text("s\n"), git("add", "staged.txt", cwd=repo)),
         lambda: (git("rm", "-q", "--cached", "staged.txt", cwd=repo), os.remove(Path(repo, "staged.txt")))),
        ("untracked in a folder", lambda: (Path(repo, "d").mkdir(), Path(repo, "d", "new.txt").write_text("n\n")),
         lambda: shutil.rmtree(Path(repo, "d"))),
        ("deleted", lambda: os.remove(Path(repo, "tracked.txt")),
         lambda: git("checkout", "--", "tracked.txt", cwd=repo)),
    ]
    for name, change, undo in steps:
        change()
        assert changes() is True, name
        undo()
        assert changes() is False, name


@pytest.mark.skipif(STRACE is None, reason="needs strace to count system calls")
@pytest.mark.parametrize("folder", [".", "new"])
def test_status_of_many_new_files_stats_each_at_most_once(host, repo, tmp_path, folder):
    Path(repo, folder).mkdir(exist_ok=True)
    for i in range(NEW_FILES):
        Path(repo, folder, f"new-{i:05}.txt").write_text("x")
    git_stats = cli_calls(repo, STAT_CALLS, tmp_path / "git.txt", "status", "--porcelain")
    traced = Traced(host.proc.pid, STAT_CALLS, tmp_path / "host.txt")
    try:
        assert host.call("git_status", {"repoPath": repo})["hasLocalChanges"] is True
    finally:
        host_stats = traced.stop()
    # libgit2's directory walk takes one lstat per entry where git reads the
    # type from the directory itself; nothing more per file is allowed.
    assert host_stats <= NEW_FILES + git_stats + 200, (host_stats, git_stats)


def served(git_daemon, git_http, name, files):  # noqa: F811
    for root in (git_daemon.root, git_http.root):
        make_bare(root, name, files)


def clone_roads(host, git_daemon, git_http, tmp_path):  # noqa: F811
    """Each command that clones, as (name, clone(repository name) -> work tree)."""
    def mirror(name):
        repo = mirror_path(host, name)
        assert host.call("git_clone", {"repoPath": repo, "url": git_daemon.url(name)}) == "main"
        return repo

    def code_repo(name):
        dest = str(tmp_path / f"code-{name}")
        out = host.call("code_repo_clone", {"dest": dest, "url": git_http.url(name), "token": git_http.password,
                                            "username": git_http.user})
        assert out["branch"] == "main"
        return dest
    return [("git_clone", mirror), ("code_repo_clone", code_repo)]


@pytest.mark.skipif(STRACE is None, reason="needs strace to count system calls")
def test_clones_resolve_no_links_per_file(host, git_daemon, git_http, tmp_path):  # noqa: F811
    files = {f"a/b/c/f{i:05}.txt": "x\n" for i in range(CLONED_FILES)}
    served(git_daemon, git_http, "many", files)
    git_links = cli_calls(tmp_path, "readlink", tmp_path / "git.txt", "clone", "-q", git_daemon.url("many"),
                          str(tmp_path / "by-git"))
    for name, clone in clone_roads(host, git_daemon, git_http, tmp_path):
        traced = Traced(host.proc.pid, "readlink,readlinkat", tmp_path / f"{name}.txt")
        try:
            work = clone("many")
        finally:
            links = traced.stop()
        assert Path(work, "a/b/c/f00000.txt").read_text() == "x\n", name
        assert links <= git_links + 100, (name, links, git_links)


def test_clones_still_convert_where_attributes_ask(host, git_daemon, git_http, tmp_path):  # noqa: F811
    served(git_daemon, git_http, "crlf", {".gitattributes": "*.txt text eol=crlf\n", "d/t.txt": "one\ntwo\n",
                                          "b.bin": "one\ntwo\n"})
    for name, clone in clone_roads(host, git_daemon, git_http, tmp_path):
        work = clone("crlf")
        assert Path(work, "d/t.txt").read_bytes() == b"one\r\ntwo\r\n", name
        assert Path(work, "b.bin").read_bytes() == b"one\ntwo\n", name


# Where else a conversion can be asked for: the user's settings in the
# host's home, and an attributes file below the top of the tree.
CONVERTING_SETTINGS = [
    ("autocrlf in ~/.gitconfig", ".gitconfig", "[core]\n\tautocrlf = true\n", {}),
    ("autocrlf in the XDG config", "config/git/config", "[core]\n\tautocrlf = true\n", {}),
    ("eol in the XDG attributes", "config/git/attributes", "*.txt text eol=crlf\n", {}),
    ("attributes only in a folder", None, None, {"d/.gitattributes": "*.txt text eol=crlf\n"}),
]


@pytest.mark.parametrize("setting", CONVERTING_SETTINGS, ids=[s[0] for s in CONVERTING_SETTINGS])
def test_clones_convert_where_settings_or_a_folder_ask(host, git_daemon, git_http, tmp_path, setting):  # noqa: F811
    _, rel, text, extra = setting
    served(git_daemon, git_http, "conv", {"d/t.txt": "one\ntwo\n", **extra})
    if rel:
        Path(tmp_path, rel).parent.mkdir(parents=True, exist_ok=True)
        Path(tmp_path, rel).write_text(text)
    for name, clone in clone_roads(host, git_daemon, git_http, tmp_path):
        work = clone("conv")
        assert Path(work, "d/t.txt").read_bytes() == b"one\r\ntwo\r\n", name


MERGED_FILES = 2_000


def remote_with_many_new_files(host, tmp_path, extra=None):
    """A mirror cloned from a bare repository whose next commit (pushed from
    another clone) adds MERGED_FILES files: (mirror, other clone)."""
    bare = make_bare(tmp_path, "ff", {"a.txt": "a\n"})
    repo = mirror_path(host)
    git("clone", "-q", str(bare), repo)
    work = tmp_path / "work"
    git("clone", "-q", str(bare), str(work))
    for i in range(MERGED_FILES):
        path = work / "d" / f"e{i // 500}" / f"f{i:05}.txt"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("one\ntwo\n")
    for rel, text in (extra or {}).items():
        (work / rel).parent.mkdir(parents=True, exist_ok=True)
        (work / rel).write_text(text)
    git("add", "-A", cwd=str(work))
    git("commit", "-q", "-m", "many", cwd=str(work))
    git("push", "-q", "origin", "main", cwd=str(work))
    return repo, work


@pytest.mark.skipif(STRACE is None, reason="needs strace to count system calls")
def test_a_fast_forward_resolves_no_links_per_file(host, tmp_path):
    repo, _ = remote_with_many_new_files(host, tmp_path)
    traced = Traced(host.proc.pid, "readlink,readlinkat", tmp_path / "merge.txt")
    try:
        out = host.call("git_merge_remote", {"repoPath": repo})
    finally:
        links = traced.stop()
    assert out["status"] == "fast_forward"
    assert Path(repo, "d/e0/f00000.txt").read_bytes() == b"one\ntwo\n"
    assert links <= 100, links


# An attributes file the new commit does not carry still converts what the
# fast-forward writes: one at the top or in a folder of the work tree
# (untracked).
@pytest.mark.parametrize("where", ["top", "folder"])
def test_a_fast_forward_still_converts_where_the_work_tree_asks(host, tmp_path, where):
    repo, _ = remote_with_many_new_files(host, tmp_path)
    rel = {"top": ".gitattributes", "folder": "d/e1/.gitattributes"}[where]
    Path(repo, rel).parent.mkdir(parents=True, exist_ok=True)
    Path(repo, rel).write_text("*.txt text eol=crlf\n")
    out = host.call("git_merge_remote", {"repoPath": repo})
    assert out["status"] == "fast_forward"
    assert Path(repo, "d/e1/f00500.txt").read_bytes() == b"one\r\ntwo\r\n"
