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
        # A name that would be a pattern, and a link.
        ("untracked [a]*.txt", lambda: Path(repo, "[a]*.txt").write_text("n\n"),
         lambda: os.remove(Path(repo, "[a]*.txt"))),
        ("untracked link", lambda: os.symlink("tracked.txt", Path(repo, "to-tracked")),
         lambda: os.remove(Path(repo, "to-tracked"))),
        # Past many ignored names in a folder git lists as one.
        ("untracked after ignored ones", lambda: many_ignored_then_new(repo),
         lambda: shutil.rmtree(Path(repo, "logs", "more"))),
    ]
    nested = Path(repo, "nested")
    git("init", "-q", str(nested))
    assert changes() is False, "an empty nested repository"
    Path(nested, "inside.txt").write_text("n\n")
    assert changes() is True, "a nested repository's file"
    shutil.rmtree(nested)
    os.mkfifo(Path(repo, "pipe"))
    assert changes() is False, "a FIFO"
    for name, change, undo in steps:
        change()
        assert changes() is True, name
        undo()
        assert changes() is False, name


def test_status_finds_a_new_file_among_many_tracked_ones(host, repo):
    # More names than the status's own look through the listings takes:
    # libgit2's walk decides past them.
    for i in range(NEW_FILES):
        path = Path(repo, f"t{i % 10}", f"f{i:05}.txt")
        path.parent.mkdir(exist_ok=True)
        path.write_text("t\n")
    git("add", "-A", cwd=repo)
    git("commit", "-q", "-m", "many", cwd=repo)
    assert host.call("git_status", {"repoPath": repo})["hasLocalChanges"] is False
    for folder in ("t0", "t9", "."):
        Path(repo, folder, "zz-new.txt").write_text("n\n")
        assert host.call("git_status", {"repoPath": repo})["hasLocalChanges"] is True, folder
        os.remove(Path(repo, folder, "zz-new.txt"))


def many_ignored_then_new(repo):
    more = Path(repo, "logs", "more")
    more.mkdir()
    for i in range(300):
        Path(more, f"{i:03}.log").write_text("ignored\n")
    Path(more, "zz.txt").write_text("new\n")


@pytest.mark.skipif(STRACE is None, reason="needs strace to count system calls")
@pytest.mark.parametrize("folder", [".", "new"])
def test_status_of_many_new_files_takes_no_stat_per_file(host, repo, tmp_path, folder):
    Path(repo, folder).mkdir(exist_ok=True)
    for i in range(NEW_FILES):
        Path(repo, folder, f"new-{i:05}.txt").write_text("x")
    git_stats = cli_calls(repo, STAT_CALLS, tmp_path / "git.txt", "status", "--porcelain")
    traced = Traced(host.proc.pid, STAT_CALLS, tmp_path / "host.txt")
    try:
        assert host.call("git_status", {"repoPath": repo})["hasLocalChanges"] is True
    finally:
        host_stats = traced.stop()
    # Like git, the kind of each entry comes from the folder's listing: no
    # stat per new file (libgit2's own walk would take one of each).
    assert host_stats <= git_stats + 200, (host_stats, git_stats)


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


COMMITTED_FILES = 2_000


@pytest.mark.skipif(STRACE is None, reason="needs strace to count system calls")
def test_a_commit_of_many_new_files_costs_what_git_add_and_commit_cost(host, repo, tmp_path):
    def new_files(root):
        for i in range(COMMITTED_FILES):
            path = Path(root, "d", f"e{i // 500}", f"f{i:05}.txt")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(f"{i}\n")
    twin = tmp_path / "twin"
    shutil.copytree(repo, twin, symlinks=True)
    git("config", "user.name", "T", cwd=str(twin))
    git("config", "user.email", "t@example.invalid", cwd=str(twin))
    new_files(repo)
    new_files(twin)
    counted = "readlink,readlinkat," + STAT_CALLS
    git_calls = cli_calls(twin, counted, tmp_path / "git-add.txt", "add", "-A")
    git_calls += cli_calls(twin, counted, tmp_path / "git-commit.txt", "commit", "-q", "-m", "many")
    traced = Traced(host.proc.pid, counted, tmp_path / "host.txt")
    try:
        assert host.call("git_commit_all", {"repoPath": repo, "message": "many"}) is not None
    finally:
        host_calls = traced.stop()
    assert git("rev-parse", "HEAD^{tree}", cwd=repo) == git("rev-parse", "HEAD^{tree}", cwd=str(twin))
    # Per new file libgit2's walk takes an lstat, its ignore lookup a stat and
    # its object writer a look at the object's folder, and reading the file
    # an fstat, where git takes about three in all: nothing resolves a link
    # or looks for an attributes file per file.
    assert host_calls <= git_calls + COMMITTED_FILES + 500, (host_calls, git_calls)


def work_tree_of_every_kind(root: Path, settings):
    """A committed tree, then a change of each kind git add -A stages."""
    git("init", "-q", "-b", "main", str(root))
    for key, value in settings:
        git("config", key, value, cwd=str(root))
    for rel, text in {"keep.txt": "keep\n", "gone.txt": "gone\n", "d/edit.txt": "one\n", "d/mode.sh": "echo\n",
                      ".gitignore": "*.log\nbuild/\n"}.items():
        Path(root, rel).parent.mkdir(parents=True, exist_ok=True)
        Path(root, rel).write_text(text)
    os.symlink("keep.txt", root / "link")
    git("add", "-A", cwd=str(root))
    git("commit", "-q", "-m", "first", cwd=str(root))
    # A link checked out as a plain file (links off), then edited.
    os.remove(root / "link")
    Path(root, "link").write_text("d/edit.txt")
    os.remove(root / "gone.txt")
    Path(root, "d/edit.txt").write_text("two\n")
    os.chmod(root / "d/mode.sh", 0o755)
    Path(root, "new.txt").write_text("new\r\nlines\r\n")
    Path(root, "e/f/g").mkdir(parents=True)
    Path(root, "e/f/g/deep.txt").write_text("deep\n")
    Path(root, "run.sh").write_text("#!/bin/sh\n")
    os.chmod(root / "run.sh", 0o755)
    os.symlink("e/f/g/deep.txt", root / "new-link")
    Path(root, "skip.log").write_text("ignored\n")
    Path(root, "build").mkdir()
    Path(root, "build", "out.o").write_text("ignored\n")
    Path(root, "empty").mkdir()


# (name, settings, attributes file): the last two must still convert.
STAGED_TREES = [
    ("plain", [("core.symlinks", "false")], None),
    ("no file modes", [("core.symlinks", "false"), ("core.filemode", "false")], None),
    ("an eol rule", [("core.symlinks", "false")], "*.txt text eol=lf\n"),
    ("autocrlf input", [("core.symlinks", "false"), ("core.autocrlf", "input")], None),
]


@pytest.mark.parametrize("case", STAGED_TREES, ids=[c[0] for c in STAGED_TREES])
def test_a_commit_stages_the_tree_git_add_stages(host, tmp_path, case):
    _, settings, attributes = case
    repo = Path(mirror_path(host))
    twin = tmp_path / "twin"
    for root in (repo, twin):
        work_tree_of_every_kind(root, settings)
        if attributes:
            Path(root, ".gitattributes").write_text(attributes)
    assert host.call("git_commit_all", {"repoPath": str(repo), "message": "all"}) is not None
    git("add", "-A", cwd=str(twin))
    assert git("rev-parse", "HEAD^{tree}", cwd=str(repo)) == git("write-tree", cwd=str(twin))
    listing = git("ls-tree", "-r", "HEAD", cwd=str(repo))
    assert "skip.log" not in listing and "build/" not in listing and "gone.txt" not in listing
    if attributes or ("core.autocrlf", "input") in settings:
        assert "\r" not in git("show", "HEAD:new.txt", cwd=str(repo))
