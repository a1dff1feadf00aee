"""The account database that zolvet-host opens at start, inspected with the
plain sqlite3 tool after the host has exited."""
import json
import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from cloud_fixtures import cloud  # noqa: F401  (fixture)

SQLITE = shutil.which("sqlite3")
pytestmark = pytest.mark.skipif(SQLITE is None, reason="sqlite3 tool not installed")

DATA = Path("data") / "com.zolvet.app"


def sql(db: Path, statement: str) -> str:
    out = subprocess.run([SQLITE, str(db), statement], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def run_host(start_host, home: Path):
    """Starts a host, waits until its setup has run, stops it; answers it."""
    h = start_host(home=home)
    assert h.call("deep_link_take_pending") == []
    assert h.close() == 0
    return h


def data_dir(home: Path) -> Path:
    return home / DATA


def test_first_start_creates_the_signed_out_database(start_host, tmp_path):
    run_host(start_host, tmp_path)
    data = data_dir(tmp_path)
    db = data / "users" / "_local" / "zolvet.db"
    assert db.is_file()
    assert (data / ".pre-account-root-purged").is_file()
    assert not (data / "device.json").exists()
    assert sql(db, "PRAGMA journal_mode") == "wal"
    assert sql(db, "SELECT group_concat(version) FROM schema_migrations") == "1,2,3,4,5,6,7,8,9,10,11,12,13"
    tables = set(sql(db, "SELECT name FROM sqlite_master WHERE type = 'table'").split("\n"))
    assert {"outbox", "extension_documents", "vault_items", "mail_messages", "outbox_parked"} <= tables
    # The connection was closed at exit: the WAL was folded into the file.
    assert not Path(str(db) + "-wal").exists()


def test_device_file_selects_the_account_database(start_host, tmp_path):
    data = data_dir(tmp_path)
    account = data / "users" / "u-42"
    account.mkdir(parents=True)
    (account / "zolvet.db").write_bytes(b"")  # an empty file is an empty database
    (data / "device.json").write_text('{\n  "lastUserId": "u-42"\n}')
    run_host(start_host, tmp_path)
    assert sql(account / "zolvet.db", "SELECT COUNT(*) FROM schema_migrations") == "13"
    assert not (data / "users" / "_local" / "zolvet.db").exists()


def test_unsafe_last_user_id_is_ignored(start_host, tmp_path):
    data = data_dir(tmp_path)
    (data / "users").mkdir(parents=True)
    (data / "zolvet.db").write_bytes(b"")  # what "../zolvet.db" would name
    (data / "device.json").write_text(json.dumps({"lastUserId": ".."}))
    run_host(start_host, tmp_path)
    assert (data / "zolvet.db").read_bytes() == b""
    assert sql(data / "users" / "_local" / "zolvet.db", "SELECT COUNT(*) FROM schema_migrations") == "13"


def test_older_database_is_converted(start_host, tmp_path):
    db = data_dir(tmp_path) / "users" / "_local" / "zolvet.db"
    db.parent.mkdir(parents=True)
    # What a database of version 5 holds in the tables that later versions touch.
    sql(db, """
        CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL);
        INSERT INTO schema_migrations VALUES (1, 1), (2, 1), (3, 1), (4, 1), (5, 1);
        CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, workspace_id TEXT NOT NULL,
          entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, op TEXT NOT NULL CHECK (op IN ('upsert', 'delete')),
          fields TEXT NOT NULL, base_version INTEGER, created_at INTEGER NOT NULL);
        CREATE TABLE sync_state (workspace_id TEXT NOT NULL, target TEXT NOT NULL, pull_cursor TEXT,
          last_acked_outbox_seq INTEGER NOT NULL DEFAULT 0, last_push_at INTEGER, last_pull_at INTEGER,
          status TEXT, PRIMARY KEY (workspace_id, target));
        CREATE TABLE vault_items (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, vault_id TEXT NOT NULL,
          data TEXT NOT NULL DEFAULT '', rev INTEGER NOT NULL DEFAULT 0, sync_mode TEXT NOT NULL DEFAULT 'inherit',
          updated_at INTEGER NOT NULL, version INTEGER NOT NULL DEFAULT 1, deleted INTEGER NOT NULL DEFAULT 0,
          server_seq INTEGER);
        CREATE TABLE vault_device (key TEXT PRIMARY KEY, value TEXT);
        CREATE TABLE extension_documents (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL,
          extension_id TEXT NOT NULL, record_type TEXT NOT NULL, parent_id TEXT, data TEXT NOT NULL DEFAULT '{}',
          sort_key TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL, version INTEGER NOT NULL DEFAULT 1,
          deleted INTEGER NOT NULL DEFAULT 0, server_seq INTEGER);
        CREATE TABLE vault_meta (workspace_id TEXT PRIMARY KEY, vault_id TEXT NOT NULL, version INTEGER NOT NULL,
          kdf TEXT, sync_default TEXT NOT NULL DEFAULT 'off', bridge_enabled INTEGER NOT NULL DEFAULT 0,
          bridge_token_hash TEXT, passkeys_enabled INTEGER NOT NULL DEFAULT 0,
          passkey_approval TEXT NOT NULL DEFAULT 'app', settings_extra TEXT NOT NULL DEFAULT '{}',
          updated_at INTEGER NOT NULL, rev INTEGER NOT NULL DEFAULT 0, version_ctr INTEGER NOT NULL DEFAULT 1,
          server_seq INTEGER);
        INSERT INTO vault_items (id, workspace_id, vault_id, data, updated_at) VALUES ('i', 'vault:u', 'v', 'x', 1);
        INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at)
          VALUES ('ws', 'collections', 'c', 'upsert', '{}', 1), ('vault:u', 'vault_items', 'i', 'upsert', '{}', 1);
        INSERT INTO sync_state (workspace_id, target) VALUES ('vault:u', 'cloud');
        INSERT INTO vault_device VALUES ('scope_id', 's'), ('migrated_at', 'm');
        INSERT INTO vault_meta (workspace_id, vault_id, version, updated_at, server_seq) VALUES ('vault:u', 'v', 1, 1, 7);
    """)
    run_host(start_host, tmp_path)
    assert sql(db, "SELECT group_concat(version) FROM schema_migrations") == "1,2,3,4,5,6,7,8,9,10,11,12,13"
    assert sql(db, "SELECT COUNT(*) FROM vault_items") == "0"
    assert "item_type" in sql(db, "SELECT group_concat(name) FROM pragma_table_info('vault_items')")
    assert sql(db, "SELECT seq || ':' || workspace_id FROM outbox") == "1:ws"
    assert sql(db, "SELECT COUNT(*) FROM sync_state") == "0"
    assert sql(db, "SELECT group_concat(key) FROM vault_device") == "scope_id"
    assert sql(db, "SELECT sync_default || ',' || passkeys_enabled || ',' || ifnull(server_seq, 'null') FROM vault_meta") \
        == "on,1,null"


def test_stale_copy_is_discarded_before_the_open(start_host, tmp_path):
    # A hand-off copies the signed-out database into an account's folder;
    # while that source is still there, a partial copy is only in the way.
    data = data_dir(tmp_path)
    local = data / "users" / "_local"
    local.mkdir(parents=True)
    sql(local / "zolvet.db", "CREATE TABLE keepme (x); INSERT INTO keepme VALUES (1);")
    folder = data / "users" / "u1"
    folder.mkdir(parents=True)
    (folder / "zolvet.db").write_bytes(b"half a copy" * 500)
    (folder / "zolvet.db-wal").write_bytes(b"stale")
    (folder / "zolvet.db.copying").write_bytes(b"")
    (data / "device.json").write_text('{"lastUserId": "u1"}')
    run_host(start_host, tmp_path)
    assert not (folder / "zolvet.db.copying").exists()
    assert sql(folder / "zolvet.db", "SELECT COUNT(*) FROM schema_migrations") == "13"
    assert sql(local / "zolvet.db", "SELECT COUNT(*) FROM keepme") == "1"


def test_stale_sidecar_beside_a_plain_database_is_removed(start_host, tmp_path):
    folder = data_dir(tmp_path) / "users" / "_local"
    folder.mkdir(parents=True)
    sql(folder / "zolvet.db", "CREATE TABLE keepme (x); INSERT INTO keepme VALUES (1);")
    (folder / "zolvet.db.keyparams").write_text("{}")
    h = run_host(start_host, tmp_path)
    assert not (folder / "zolvet.db.keyparams").exists()
    assert h.events("sync:locked") == []
    assert sql(folder / "zolvet.db", "SELECT COUNT(*) FROM keepme") == "1"
    assert sql(folder / "zolvet.db", "SELECT COUNT(*) FROM schema_migrations") == "13"


def test_encrypted_database_is_reported_locked(start_host, tmp_path):
    data = data_dir(tmp_path)
    folder = data / "users" / "u1"
    folder.mkdir(parents=True)
    # Random bytes stand in for an encrypted file: no key reads them.
    (folder / "zolvet.db").write_bytes(bytes(range(256)) * 32)
    (folder / "zolvet.db.keyparams").write_text("{}")
    (data / "device.json").write_text('{"lastUserId": "u1"}')
    h = start_host(home=tmp_path)
    assert h.wait_event("sync:locked")["payload"] == {}
    assert h.close() == 0
    assert (folder / "zolvet.db").read_bytes() == bytes(range(256)) * 32
    assert (folder / "zolvet.db.keyparams").exists()
    assert not (data / "users" / "_local" / "zolvet.db").exists()


def modes_under(root: Path):
    """{relative path: permission bits} of every folder and file below root, links left out."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            p = Path(folder) / name
            if not p.is_symlink():
                out[str(p.relative_to(root))] = stat.S_IMODE(p.lstat().st_mode)
    return out


def test_account_data_is_private_to_the_user(start_host, tmp_path):
    users = data_dir(tmp_path) / "users"
    old = tmp_path / "legacy-workspace"
    old.mkdir()
    (old / "w.json").write_text("{}")
    outside = tmp_path / "outside.txt"
    outside.write_text("not ours")
    snapshot = {"version": 1, "workspaceName": "W", "collections": [], "globalVariables": [],
                "workspaceVariables": [], "environments": [], "selectedEnvironmentId": "",
                "schemas": {"folders": [], "items": []}}
    previous = os.umask(0)  # the most open umask: every mode below is our own choice
    try:
        h = start_host(home=tmp_path)
        h.call("workspace_db_set_pref", {"workspaceId": "w", "key": "k", "value": "v"})
        h.call("extension_storage_write", {"slug": "notes", "data": "{}"})
        h.call("task_board_write", {"slug": "tasks", "boardId": "b1", "data": "{}"})
        h.call("workspace_db_migrate_import", {"workspaceId": "w", "snapshot": snapshot,
                                               "backupSource": str(old)})
        h.call("sync_encryption_enable", {"passphrase": "8chars-ok"}, timeout=120)
        assert (users / "_local" / "zolvet.db.keyparams").exists()
        running = modes_under(users)
        h.call("sync_encryption_disable", {"passphrase": "8chars-ok"}, timeout=120)
        h.call("workspace_db_set_pref", {"workspaceId": "w", "key": "k", "value": "v2"})
        assert (users / "_local" / "zolvet.db-wal").exists()
        running.update(modes_under(users))
        assert h.close() == 0

        for name in ["_local/zolvet.db", "_local/zolvet.db-shm", "_local/backups/pre-sync",
                     "_local/extensions/tasks/boards/b1.json", "_local/extensions/notes/storage.json"]:
            assert name in running
        assert any(n.startswith("_local/backups/encryption-disable-") for n in running)
        loose = {n: oct(m) for n, m in running.items() if m != (0o700 if (users / n).is_dir() else 0o600)}
        assert loose == {}

        # What older versions left readable by everyone is tightened at the
        # next start; a link out of the tree is not followed.
        for name in running:
            p = users / name
            if p.exists():
                p.chmod(0o755 if p.is_dir() else 0o644)
        users.chmod(0o755)
        outside.chmod(0o644)
        (users / "_local" / "link-out").symlink_to(outside)
        # An older version never recorded the repair.
        (data_dir(tmp_path) / ".account-modes-tightened").unlink()
    finally:
        os.umask(previous)
    run_host(start_host, tmp_path)
    after = modes_under(users)
    assert {n: oct(m) for n, m in after.items() if m != (0o700 if (users / n).is_dir() else 0o600)} == {}
    assert stat.S_IMODE(users.stat().st_mode) == 0o700
    assert stat.S_IMODE(outside.stat().st_mode) == 0o644


def test_the_data_folder_and_its_own_files_are_private(start_host, tmp_path, cloud):  # noqa: F811
    """The folder itself, the purge marker and device.json (it names the last
    account); an older open folder is tightened at the next start."""
    data = data_dir(tmp_path)
    previous = os.umask(0)  # the most open umask: every mode below is our own choice
    try:
        h = start_host(home=tmp_path)
        h.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev1", "userId": "u1"})
        h.wait_event("sync:db-switched")
        assert h.close() == 0
        own = {p: stat.S_IMODE((data / p).stat().st_mode) for p in (".", ".pre-account-root-purged", "device.json")}
        assert own == {".": 0o700, ".pre-account-root-purged": 0o600, "device.json": 0o600}
        data.chmod(0o755)
        for name in (".pre-account-root-purged", "device.json"):
            (data / name).chmod(0o644)
    finally:
        os.umask(previous)
    run_host(start_host, tmp_path)
    own = {p: stat.S_IMODE((data / p).stat().st_mode) for p in (".", ".pre-account-root-purged", "device.json")}
    assert own == {".": 0o700, ".pre-account-root-purged": 0o600, "device.json": 0o600}
