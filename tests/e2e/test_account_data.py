"""The account folder commands through zolvet-host, on real git repositories
(made by Debian's git) and account databases seeded and read with the
sqlite3 tool."""
import json
import os
import shutil
import stat
import subprocess
import time

import pytest

REFUSAL = ("account_data_purge requires an explicit account id; "
           "refusing to purge whichever account happens to be open")
LOG = {"ZOLVET_LOG": "warn"}


def git(*args, cwd=None):
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True,
                   env={**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
                        "GIT_COMMITTER_EMAIL": "t@t"})


def repo(path, commit=False):
    path.mkdir(parents=True, exist_ok=True)
    git("init", "-q", str(path))
    if commit:
        (path / "README").write_text("x")
        git("add", "README", cwd=path)
        git("commit", "-qm", "first", cwd=path)
    return path


def sql(db, statement):
    out = subprocess.run(["sqlite3", str(db), statement], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def tree(root):
    """Every entry below root as a relative path; links are listed, not followed."""
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def touch(path, text=""):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def host_log(h):
    h.close()
    return h.proc.stderr.read()


@pytest.fixture
def account_db(start_host, tmp_path):
    """Makes users/<id>/zolvet.db a full account database (as the host creates
    one) seeded with rows of a normal scope and of a vault scope."""
    def make(account_id):
        h = start_host()
        local = h.data_dir / "users" / "_local" / "zolvet.db"
        h.call("account_data_dir")
        assert h.close() == 0
        db = h.data_dir / "users" / account_id / "zolvet.db"
        db.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(local, db)
        sql(db, "INSERT INTO workspaces (id, name, updated_at) VALUES ('w1', 'Work', 1);"
                "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
                "('w1', 'requests', 'r1', 'upsert', '{}', 1), ('vault:v1', 'vault_items', 'i1', 'upsert', '{}', 1);")
        return db
    return make


def test_data_dir_is_the_signed_out_folder(host):
    answer = host.call("account_data_dir")
    assert answer == str(host.data_dir / "users" / "_local")
    assert os.path.isdir(answer)


def test_histories_list_real_repositories_only(host, tmp_path):
    root = host.data_dir / "users" / "u1"
    ws = root / "workspace-mirror"
    for name in ["b", "B", "a"]:
        repo(ws / name)
    main = repo(ws / "main", commit=True)
    git("worktree", "add", "-q", str(ws / "linked"), cwd=main)  # its .git is a file
    outside = repo(tmp_path / "outside")
    (ws / "repo-link").symlink_to(outside)
    (ws / "git-link").mkdir()
    (ws / "git-link" / ".git").symlink_to(outside / ".git")
    (ws / "plain").mkdir()
    touch(ws / "file")
    repo(root / "scope-mirror" / "s1")

    answer = host.call("account_local_histories", {"userId": "u1"})
    assert list(answer) == ["workspaces", "scopes"]
    assert answer == {"workspaces": ["B", "a", "b", "main"], "scopes": ["s1"]}
    assert (ws / "linked" / ".git").is_file()


def test_histories_of_missing_or_linked_accounts_are_empty(host, tmp_path):
    assert host.call("account_local_histories", {"userId": "ghost"}) == {"workspaces": [], "scopes": []}
    assert host.call("account_local_histories", {"userId": "_local"}) == {"workspaces": [], "scopes": []}
    assert not (host.data_dir / "users" / "ghost").exists()
    repo(tmp_path / "elsewhere" / "workspace-mirror" / "w1")
    (host.data_dir / "users" / "linked").symlink_to(tmp_path / "elsewhere")
    assert host.call("account_local_histories", {"userId": "linked"}) == {"workspaces": [], "scopes": []}
    assert host.error_of("account_data_purge", {"userId": "linked"}).startswith("failed to read ")
    assert (tmp_path / "elsewhere" / "workspace-mirror" / "w1" / ".git").is_dir()


@pytest.mark.parametrize("cmd", ["account_local_histories", "account_data_purge"])
def test_refusals(host, cmd):
    verb = "list" if cmd == "account_local_histories" else "purge"
    for args in [{}, {"userId": None}, {"userId": ""}]:
        assert host.error_of(cmd, args) == REFUSAL
    for bad, quoted in [("..", '".."'), ("a/b", '"a/b"'), ("a\\b", '"a\\\\b"'), ("C:", '"C:"'), ("u.", '"u."'),
                        ("u ", '"u "'), ("u\u0000x", '"u\\0x"'), ("u\u001b", '"u\\u{1b}"')]:
        assert host.error_of(cmd, {"userId": bad}) == f"refusing to {verb} a non-account-id path segment: {quoted}"
    assert host.error_of(cmd, {"userId": 5}).startswith(f"invalid args `userId` for command `{cmd}`")


def test_refused_purge_logs_the_refusal_only(start_host):
    h = start_host(env=LOG)
    assert h.error_of("account_data_purge", {"userId": "", "reason": "bye"}) == REFUSAL
    assert h.error_of("account_data_purge", {"userId": "u1."}).startswith("refusing to purge")
    log = host_log(h)
    assert f"account root purge refused (reason: bye): {REFUSAL}" in log
    assert "account root purge: users/u1. (reason: unspecified," in log
    assert 'account root purge FAILED: users/u1.: refusing to purge a non-account-id path segment: "u1."' in log
    assert log.count("account root purge: ") == 1


def test_purge_with_defaults_keeps_essentials_and_repositories(start_host, account_db, tmp_path):
    db = account_db("u1")
    root = db.parent
    for name in ["vault.snapshot.json", "ssh/id_ed25519", "mcp/config.json", "certs/c.pem", "scripts/db/a.sql",
                 "temp/x"]:
        touch(root / name)
    ws = root / "workspace-mirror"
    w1 = repo(ws / "w1", commit=True)
    for name in ["env.local.yaml", "sub/deep/x.local.yaml", ".git/y.local.yaml", "env.yaml"]:
        touch(w1 / name)
    (ws / "plain").mkdir()
    outside = repo(tmp_path / "outside")
    (ws / "w9").symlink_to(outside)
    # A read-only file in a read-only folder inside a purged tree.
    touch(root / "temp" / "ro" / "f.txt", "x")
    os.chmod(root / "temp" / "ro" / "f.txt", stat.S_IRUSR)
    os.chmod(root / "temp" / "ro", stat.S_IRUSR | stat.S_IXUSR)

    h = start_host(env=LOG)
    assert h.call("account_data_purge", {"userId": "u1", "reason": "test", "keepMirrorIds": ["w9", "bad name"]}) is None
    log = host_log(h)

    left = {p for p in tree(root) if not p.startswith("workspace-mirror/w1/")}
    assert left == {"zolvet.db", "vault.snapshot.json", "ssh", "ssh/id_ed25519", "mcp", "mcp/config.json",
                    "workspace-mirror", "workspace-mirror/w1"}
    assert not (w1 / "env.local.yaml").exists() and not (w1 / "sub/deep/x.local.yaml").exists()
    assert (w1 / ".git/y.local.yaml").exists() and (w1 / "env.yaml").exists() and (w1 / "README").exists()
    assert (outside / ".git").is_dir()
    # Everything: the tables are empty but for the vault's outbox rows and the migration record.
    assert sql(db, "SELECT COUNT(*) FROM workspaces") == "0"
    assert sql(db, "SELECT group_concat(workspace_id) FROM outbox") == "vault:v1"
    assert int(sql(db, "SELECT COUNT(*) FROM schema_migrations")) > 0

    assert ("account root purge: users/u1 (reason: test, mode: Everything, remove git repos: false, "
            "named histories: 2, named scope histories: 0)") in log
    assert "sign-out: keeping 1 git repositories in workspace-mirror" in log
    assert "account root purge done: users/u1" in log


def test_purge_leaves_an_encrypted_database_whole(host):
    root = host.data_dir / "users" / "u2"
    touch(root / "zolvet.db", "ciphertext")
    for name in ["zolvet.db-wal", "zolvet.db.keyparams", "temp/x"]:
        touch(root / name)
    assert host.call("account_data_purge", {"userId": "u2"}) is None
    assert tree(root) == {"zolvet.db", "zolvet.db-wal", "zolvet.db.keyparams"}
    assert (root / "zolvet.db").read_text() == "ciphertext"


def test_purge_removing_histories(host, tmp_path):
    root = host.data_dir / "users" / "u3"

    def fill():
        for mirror in ["workspace-mirror", "scope-mirror"]:
            for name in ["w1", "w2"]:
                repo(root / mirror / name)
                touch(root / mirror / name / "env.local.yaml")
        touch(root / "mcp" / "config.json")
        touch(root / "zolvet.db.keyparams")

    fill()
    assert host.call("account_data_purge", {"userId": "u3", "removeLocalHistories": True,
                                            "keepMirrorIds": ["w2"]}) is None
    assert tree(root) == {"zolvet.db.keyparams"}

    fill()
    assert host.call("account_data_purge", {"userId": "u3", "removeLocalHistories": True, "keepLocalOnly": True,
                                            "keepMirrorIds": ["w2"], "keepScopeMirrors": []}) is None
    assert {p for p in tree(root) if "/.git" not in p} == {
        "zolvet.db.keyparams", "workspace-mirror", "workspace-mirror/w2", "workspace-mirror/w2/env.local.yaml"}


def test_refused_keep_list_leaves_the_folder_untouched(host):
    root = host.data_dir / "users" / "u4"
    repo(root / "scope-mirror" / "s1")
    touch(root / "temp" / "x")
    before = tree(root)
    err = host.error_of("account_data_purge", {"userId": "u4", "keepLocalOnly": True,
                                               "keepMirrorIds": ["ok"], "keepScopeMirrors": ["s1", "a.b"]})
    assert err == 'refusing to keep a non-workspace-id mirror folder: "a.b"'
    assert tree(root) == before
    assert host.call("account_data_purge", {"userId": "missing"}) is None
    assert not (host.data_dir / "users" / "missing").exists()


def test_purge_of_the_signed_out_folder(host):
    root = host.data_dir / "users" / "_local"
    db = root / "zolvet.db"
    assert host.call("account_data_dir") == str(root)  # the host has opened its database
    sql(db, "INSERT INTO workspaces (id, name, updated_at) VALUES ('w1', 'Work', 1)")
    touch(root / "temp" / "x")
    assert host.call("account_data_purge", {"userId": "_local"}) is None
    assert not (root / "temp").exists()
    assert sql(db, "SELECT COUNT(*) FROM workspaces") == "0"
    # The host's own connection still works on the emptied file.
    assert host.call("account_data_dir") == str(root)


def test_busy_database_fails_the_purge_and_keeps_it_whole(start_host, account_db):
    db = account_db("u5")
    touch(db.parent / "temp" / "x")
    holder = subprocess.Popen(["sqlite3", str(db)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        holder.stdin.write("BEGIN IMMEDIATE;\nINSERT INTO workspaces (id, name, updated_at) VALUES ('w2', '', 2);\n"
                           ".print locked\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "locked"
        h = start_host(env=LOG)
        started = time.monotonic()
        err = h.error_of("account_data_purge", {"userId": "u5"}, timeout=120)
        assert time.monotonic() - started >= 9
        log = host_log(h)
    finally:
        holder.stdin.write("ROLLBACK;\n.quit\n")
        holder.stdin.flush()
        holder.wait(30)
    assert err == "sign-out purge failed: database is locked"
    assert f"sign-out: keeping {db} whole, could not clear it: {err}" in log
    assert f"account root purge FAILED: users/u5: {err}" in log
    assert "account root purge done" not in log
    # The walk's deletions stay; the tables were not touched.
    assert not (db.parent / "temp").exists()
    assert sql(db, "SELECT id FROM workspaces") == "w1"



def test_keep_local_only_purge_spares_the_scopes_the_summary_keeps(start_host, account_db):
    db = account_db("u5")
    sql(db, "INSERT INTO workspaces (id, name, updated_at) VALUES ('w2', 'Synced', 1);"
            "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, updated_at) "
            "VALUES ('d1', 'device:u5', 'x', 'note', 1);")
    (db.parent.parent.parent / "device.json").write_text(json.dumps({"lastUserId": "u5"}))
    h = start_host()
    kept = [scope["scopeId"] for scope in h.call("account_local_only_summary", {"userId": "u5"})["keptScopes"]]
    assert kept == ["w1"]  # device scopes are kept too, but not listed
    assert h.call("account_data_purge", {"userId": "u5", "keepLocalOnly": True}) is None
    assert h.close() == 0
    assert sql(db, "SELECT group_concat(id) FROM workspaces") == "w1"
    assert sql(db, "SELECT group_concat(workspace_id) FROM extension_documents") == "device:u5"
    assert sql(db, "SELECT group_concat(workspace_id, ',') FROM (SELECT workspace_id FROM outbox "
                   "ORDER BY workspace_id)") == "vault:v1,w1"
