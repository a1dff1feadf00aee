"""The user's own code repositories through zolvet-host: origin, clone over
smart HTTP on 127.0.0.1, and the commit log by branch."""
import os
import subprocess
import threading

from conftest import HostError  # noqa: F401
from git_fixtures import git, git_http, make_bare  # noqa: F401
from vault_fixtures import PASSPHRASE, bootstrap


def work_repo(path, branch="main"):
    os.makedirs(path, exist_ok=True)
    git("init", "-q", "-b", branch, str(path))
    return str(path)


def commit(repo, message, name="f.txt", data=None, date=None):
    with open(os.path.join(repo, name), "w") as f:
        f.write(data if data is not None else message)
    git("add", "-A", cwd=repo)
    env_before = dict(os.environ)
    if date:
        os.environ["GIT_AUTHOR_DATE"] = date
        os.environ["GIT_COMMITTER_DATE"] = date
    try:
        git("commit", "-q", "-m", message, cwd=repo)
    finally:
        os.environ.clear()
        os.environ.update(env_before)
    return git("rev-parse", "HEAD", cwd=repo)


def test_origin(host, tmp_path):
    repo = work_repo(tmp_path / "app")
    assert host.call("code_repo_origin", {"repoPath": repo}) == {"root": repo, "remoteUrl": None, "headBranch": None}
    commit(repo, "one")
    os.makedirs(os.path.join(repo, "sub"))
    for url, shown in [("https://ann:pw@example.invalid/team/app.git", "https://example.invalid/team/app.git"),
                       ("http://ann@127.0.0.1/x.git", "http://127.0.0.1/x.git"),
                       ("ssh://git@example.invalid/app.git", "ssh://git@example.invalid/app.git"),
                       ("git@example.invalid:team/app.git", "git@example.invalid:team/app.git")]:
        git("remote", "remove", "origin", cwd=repo, check=False)
        git("remote", "add", "origin", url, cwd=repo)
        out = host.call("code_repo_origin", {"repoPath": repo + "/"})
        assert list(out) == ["root", "remoteUrl", "headBranch"]
        assert out == {"root": repo, "remoteUrl": shown, "headBranch": "main"}, url
    link = str(tmp_path / "link")
    os.symlink(repo, link)
    assert host.call("code_repo_origin", {"repoPath": link})["root"] == repo
    git("checkout", "-q", "--detach", cwd=repo)
    assert host.call("code_repo_origin", {"repoPath": repo})["headBranch"] is None
    bare = make_bare(tmp_path, "b")
    data_repo = work_repo(host.data_dir / "inside")
    data_link = str(tmp_path / "to-data")
    os.symlink(str(host.data_dir), data_link)
    (tmp_path / "file").write_text("x")
    for path, code in [("relative/app", "code_repo_missing"), (" " + repo, "code_repo_missing"),
                       (str(tmp_path / "missing"), "code_repo_missing"), (str(tmp_path / "file"), "code_repo_missing"),
                       ("", "code_repo_missing"), (repo + "/sub", "code_repo_not_git"), (str(bare), "code_repo_not_git"),
                       (data_repo, "code_repo_refused"), (data_link + "/inside", "code_repo_refused")]:
        assert host.error_of("code_repo_origin", {"repoPath": path}) == code, path


def test_clone_over_smart_http(host, tmp_path, git_http):
    make_bare(git_http.root, "r", {"a.txt": "a"})
    seed = str(git_http.root / "r-seed")
    git("checkout", "-q", "-b", "dev", cwd=seed)
    commit(seed, "on dev", "dev.txt")
    git("push", "-q", str(git_http.root / "r.git"), "dev:dev", cwd=seed)
    url = git_http.url("r")
    dest = str(tmp_path / "out")

    def clone(**args):
        return host.call("code_repo_clone", {"url": url, "token": git_http.password, "username": git_http.user,
                                             **args})
    # Without credentials: the refusal, and nothing left behind.
    err = host.error_of("code_repo_clone", {"dest": dest, "url": url})
    assert err == "code_repo_clone_failed: clone failed: this repository needs credentials"
    assert not os.path.exists(dest)
    # A failed clone into an existing empty folder leaves it empty.
    os.makedirs(dest)
    assert host.error_of("code_repo_clone", {"dest": dest, "url": url}).startswith("code_repo_clone_failed")
    assert os.listdir(dest) == []
    out = clone(dest=f"  {dest}/ ", url=f" {url} ", branch=" dev ")
    assert out == {"path": dest, "branch": "dev", "branchMissing": False}
    assert git("rev-parse", "--abbrev-ref", "dev@{upstream}", cwd=dest) == "origin/dev"
    assert os.path.exists(os.path.join(dest, "dev.txt"))
    assert host.error_of("code_repo_clone", {"dest": dest, "url": url}) == "code_repo_dest_not_empty"
    other = str(tmp_path / "two")
    assert clone(dest=other, branch="main") == {"path": other, "branch": "main", "branchMissing": False}
    third = str(tmp_path / "three")
    assert clone(dest=third, branch="nope") == {"path": third, "branch": "main", "branchMissing": True}
    make_bare(git_http.root, "empty")
    assert clone(dest=str(tmp_path / "e"), url=git_http.url("empty")) == {
        "path": str(tmp_path / "e"), "branch": "", "branchMissing": False}
    assert clone(dest=str(tmp_path / "e2"), url=git_http.url("empty"), branch="main") == {
        "path": str(tmp_path / "e2"), "branch": "", "branchMissing": True}


def test_clone_with_a_vault_item(host, tmp_path, git_http):
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    make_bare(git_http.root, "r", {"a.txt": "a"})
    item = host.call("vault_put_item", {"item": {"type": "password", "name": "git",
                                                 "data": {"username": git_http.user,
                                                          "password": git_http.password}}})["id"]
    dest = str(tmp_path / "v")
    out = host.call("code_repo_clone", {"dest": dest, "url": git_http.url("r"), "vaultItemId": item})
    assert out == {"path": dest, "branch": "main", "branchMissing": False}
    # The URL and destination are refused before the vault is asked.
    host.call("vault_lock")
    assert host.error_of("code_repo_clone", {"dest": dest, "url": git_http.url("r"),
                                             "vaultItemId": item}) == "code_repo_dest_not_empty"
    assert host.error_of("code_repo_clone", {"dest": str(tmp_path / "w"), "url": git_http.url("r"),
                                             "vaultItemId": item}) == "vault_locked"
    assert not os.path.exists(tmp_path / "w")


def test_concurrent_clones_into_one_folder(host, tmp_path, git_http):
    make_bare(git_http.root, "r", {"a.txt": "a" * 100_000})
    dest = str(tmp_path / "same")
    results = []

    def run():
        try:
            results.append(host.call("code_repo_clone", {"dest": dest, "url": git_http.url("r"),
                                                         "token": git_http.password, "username": git_http.user}))
        except HostError as e:
            results.append(str(e))
    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert sorted(map(str, results)) == sorted([str({"path": dest, "branch": "main", "branchMissing": False}),
                                                "code_repo_dest_not_empty"])
    assert git("rev-parse", "--is-inside-work-tree", cwd=dest) == "true"
    assert open(os.path.join(dest, "a.txt")).read() == "a" * 100_000


def test_clone_refusals_in_order(host, tmp_path):
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "x").write_text("x")
    ok = "https://example.invalid/team/app.git"
    bad_url = "code_repo_bad_url: "
    for url, reason in [("https://ann:pw@h/x.git", "keep the password out of the URL"),
                        ("https://ann@h:8443/x.git", "keep the password out of the URL"),
                        ("http://example.invalid/x.git", "use https://"),
                        ("HTTPS://h/x.git", "use an https://, ssh:// or git@host: URL"),
                        ("git://h/x.git", "use an https://, ssh:// or git@host: URL"),
                        ("host:path", "use an https://, ssh:// or git@host: URL"),
                        ("git@host:", "use an https://, ssh:// or git@host: URL"),
                        ("https://h/a b", "empty or contains spaces"), ("   ", "empty or contains spaces")]:
        # The URL is checked before the destination.
        assert host.error_of("code_repo_clone", {"dest": "relative", "url": url}) == bad_url + reason, url
    choose = "code_repo_dest_refused: choose a folder on this computer"
    no_parent = "code_repo_dest_refused: the parent folder does not exist on this computer"
    for dest, err in [("/", choose), ("relative/app", choose), (str(tmp_path) + "/a/../b", choose),
                      (str(tmp_path / "missing" / "app"), no_parent),
                      (str(tmp_path / "full"), "code_repo_dest_not_empty"),
                      (str(host.data_dir / "x"), "code_repo_refused")]:
        assert host.error_of("code_repo_clone", {"dest": dest, "url": ok}) == err, dest


def test_commit_log(host, tmp_path):
    remote = make_bare(tmp_path, "up", {"a.txt": "a"})
    repo = str(tmp_path / "clone")
    git("clone", "-q", str(remote), repo)
    base = git("rev-parse", "HEAD", cwd=repo)
    local = commit(repo, "Fix login\r\n\r\nDetails\n", date="1700000000 +0500")
    git("checkout", "-q", "-b", "feature", base, cwd=repo)
    feat = commit(repo, "feat " + "x" * 600, "g.txt")
    git("checkout", "-q", "main", cwd=repo)
    git("remote", "set-url", "origin", "  https://ann:pw@example.invalid/up.git ", cwd=repo)

    out = host.call("code_repo_commits", {"repoPath": f" {repo} "})
    assert list(out) == ["defaultBranch", "headBranch", "remoteUrl", "commits", "truncated"]
    assert out["defaultBranch"] == "main" and out["headBranch"] == "main" and out["truncated"] is False
    assert out["remoteUrl"] == "https://example.invalid/up.git"
    rows = [(c["oid"], c["branch"], c["onDefault"], c["pushed"]) for c in out["commits"]]
    assert rows == [(local, "main", True, False), (base, "main", True, True), (feat, "feature", False, False)]
    first = out["commits"][0]
    assert list(first) == ["oid", "time", "summary", "body", "author", "branch", "onDefault", "pushed"]
    assert (first["summary"], first["body"], first["time"], first["author"]) == ("Fix login", "Details",
                                                                                 1700000000, "T")
    assert len(out["commits"][2]["summary"]) == 500
    # limit 0 lists one commit of the default branch and says more were left out.
    short = host.call("code_repo_commits", {"repoPath": repo, "limit": 0})
    assert [c["oid"] for c in short["commits"]] == [local, feat] and short["truncated"] is True
    # origin/HEAD names the default branch; without a remote, pushed follows onDefault.
    git("remote", "remove", "origin", cwd=repo)
    out = host.call("code_repo_commits", {"repoPath": repo})
    assert out["remoteUrl"] is None
    assert [(c["branch"], c["pushed"]) for c in out["commits"]] == [("main", True), ("main", True),
                                                                   ("feature", False)]
    git("checkout", "-q", "--detach", cwd=repo)
    git("branch", "-q", "-D", "main", "feature", cwd=repo)
    out = host.call("code_repo_commits", {"repoPath": repo})
    assert out["defaultBranch"] is None and out["headBranch"] is None
    assert [c["branch"] for c in out["commits"]] == ["HEAD", "HEAD"]
    empty = work_repo(tmp_path / "empty")
    assert host.call("code_repo_commits", {"repoPath": empty}) == {
        "defaultBranch": None, "headBranch": None, "remoteUrl": None, "commits": [], "truncated": False}
    (tmp_path / "file").write_text("x")
    for path, err in [("relative", "code_repo_refused: the repository folder must be an absolute path"),
                      (str(tmp_path) + "/x/../clone", "code_repo_refused: the repository folder must be an absolute path"),
                      (str(tmp_path / "missing"), "code_repo_missing: the repository folder was not found on this device"),
                      (str(tmp_path / "file"), "code_repo_missing: the repository folder was not found on this device"),
                      (str(tmp_path), "code_repo_not_git: this folder is not a git repository")]:
        assert host.error_of("code_repo_commits", {"repoPath": path}) == err, path


def test_log_default_branch_from_origin_head(host, tmp_path):
    remote = make_bare(tmp_path, "up", {"a.txt": "a"})
    repo = str(tmp_path / "c")
    git("clone", "-q", str(remote), repo)
    git("checkout", "-q", "-b", "develop", cwd=repo)
    dev = commit(repo, "dev work")
    git("push", "-q", "origin", "develop", cwd=repo)
    git("remote", "set-head", "origin", "develop", cwd=repo)
    out = host.call("code_repo_commits", {"repoPath": repo})
    assert out["defaultBranch"] == "develop"
    assert [(c["branch"], c["onDefault"], c["pushed"]) for c in out["commits"]] == [
        ("develop", True, True), ("develop", True, True)]
    assert out["commits"][0]["oid"] == dev


def test_log_default_branch_fallbacks(host, tmp_path):
    repo = work_repo(tmp_path / "r", branch="trunk")
    commit(repo, "one")

    def default():
        return host.call("code_repo_commits", {"repoPath": repo})["defaultBranch"]
    assert default() == "trunk"  # neither main nor master: the checked-out branch
    first = git("rev-parse", "HEAD", cwd=repo)
    git("update-ref", "refs/remotes/origin/master", first, cwd=repo)
    assert default() == "master"  # remote-tracking master counts
    git("branch", "master", cwd=repo)
    git("branch", "main", cwd=repo)
    assert default() == "main"  # main before master
    git("symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/master", cwd=repo)
    out = host.call("code_repo_commits", {"repoPath": repo})
    assert out["defaultBranch"] == "master"
    # Listed once, under the first tip: the local default branch.
    assert [(c["branch"], c["onDefault"], c["pushed"]) for c in out["commits"]] == [("master", True, True)]


def test_log_caps_per_branch(host, tmp_path):
    repo = work_repo(tmp_path / "caps")
    base = commit(repo, "base")

    def feature(name, count):
        stream = [f"reset refs/heads/{name}", f"from {base}", ""]
        for i in range(count):
            stream += [f"commit refs/heads/{name}", f"committer T <t@x> {1_700_000_000 + i} +0000", f"data {len(name)}", name,
                       "M 100644 inline g.txt", f"data {len(str(i))}", str(i), ""]
        subprocess.run(["git", "fast-import", "--quiet"], cwd=repo, input="\n".join(stream).encode(), check=True)

    feature("exact", 100)
    out = host.call("code_repo_commits", {"repoPath": repo})
    assert len(out["commits"]) == 101 and out["truncated"] is False
    feature("more", 101)
    out = host.call("code_repo_commits", {"repoPath": repo})
    assert [c["branch"] for c in out["commits"]].count("more") == 100 and out["truncated"] is True
