"""Conflicted files whose names are not UTF-8 (Latin-1 here): the caller
names them by their key, the name read as UTF-8, and the resolution acts on
the file the index holds, by its own bytes, through git_resolve and
git_adopt_remote; a choice that cannot tell two such files apart is refused
before anything changes."""
import os

from git_fixtures import git, make_bare, mirror_path

LATIN = b"caf\xe9.txt"
OTHER = b"caf\xe8.txt"  # reads as the same key
KEY = "caf\ufffd.txt"


def write(folder, files):
    for name, data in files.items():
        with open(os.path.join(os.fsencode(folder), name), "wb") as f:
            f.write(data)


def commit_all(folder, files, msg):
    write(folder, files)
    git("add", "-A", cwd=folder)
    git("commit", "-q", "-m", msg, cwd=folder)


def conflicted_mirror(host, tmp_path, names):
    bare = make_bare(tmp_path, "r", {"keep.txt": "k\n"})
    repo = mirror_path(host)
    git("clone", "-q", str(bare), repo)
    work = str(tmp_path / "work")
    git("clone", "-q", str(bare), work)
    commit_all(work, {n: b"base\n" for n in names}, "base")
    git("push", "-q", "origin", "main", cwd=work)
    git("pull", "-q", "origin", "main", cwd=repo)
    commit_all(repo, {n: b"local\n" for n in names}, "local")
    commit_all(work, {n: b"remote\n" for n in names}, "remote")
    git("push", "-q", "origin", "main", cwd=work)
    out = host.call("git_merge_remote", {"repoPath": repo})
    assert out["status"] == "conflicts" and set(out["conflicts"]) == {KEY}, out
    return repo


def blob_at_head(repo, name):
    return git("cat-file", "-p", "HEAD:" + os.fsdecode(name), cwd=repo)


def files_of(repo):
    return sorted(n for n in os.listdir(os.fsencode(repo)) if n != b".git")


def test_resolve_writes_and_stages_the_file_by_its_own_name(host, tmp_path):
    repo = conflicted_mirror(host, tmp_path, [LATIN])
    host.call("git_resolve", {"repoPath": repo, "resolutions": [[KEY, "local"]]})
    assert blob_at_head(repo, LATIN) == "local"
    assert files_of(repo) == [LATIN, b"keep.txt"]  # no second file under the key's spelling
    assert git("ls-files", "-u", cwd=repo) == "" and git("status", "--porcelain", cwd=repo) == ""


def test_adopt_takes_the_chosen_side_of_such_a_file(host, tmp_path):
    repo = conflicted_mirror(host, tmp_path, [LATIN])
    out = host.call("git_adopt_remote", {"repoPath": repo, "discardLocal": True, "resolutions": [[KEY, "local"]]})
    assert out["status"] == "committed", out
    assert blob_at_head(repo, LATIN) == "local"
    assert git("status", "--porcelain", cwd=repo) == ""


def test_a_choice_for_a_key_two_files_read_as_is_refused_before_anything_changes(host, tmp_path):
    repo = conflicted_mirror(host, tmp_path, [LATIN, OTHER])
    head = git("rev-parse", "HEAD", cwd=repo)
    refused = f"More than one conflicted file reads as {KEY}: resolve them by another road"
    assert host.error_of("git_resolve", {"repoPath": repo, "resolutions": [[KEY, "local"]]}) == refused
    assert host.error_of("git_adopt_remote", {"repoPath": repo, "discardLocal": True,
                                              "resolutions": [[KEY, "local"]]}) == refused
    assert git("rev-parse", "HEAD", cwd=repo) == head and len(git("ls-files", "-u", cwd=repo).splitlines()) == 6
    # Without a choice both take the remote's side, as any conflict does.
    host.call("git_resolve", {"repoPath": repo, "resolutions": []})
    assert blob_at_head(repo, LATIN) == "remote" and blob_at_head(repo, OTHER) == "remote"
    assert git("status", "--porcelain", cwd=repo) == ""
