"""What signing out would lose, asked through zolvet-host of an account
database seeded with the sqlite3 tool, plain and encrypted."""
import json
import shutil
import subprocess
from pathlib import Path

import pytest

SQLITE = shutil.which("sqlite3")
pytestmark = pytest.mark.skipif(SQLITE is None, reason="sqlite3 tool not installed")

USER = "u-42"
WHOLE = {"deviceBoards": 0, "deviceDocuments": 0, "deviceOther": 0, "unsyncedChanges": 0, "refusedChanges": 0,
         "keptScopes": [], "databaseKeptWhole": True}
SEED = """
  INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, deleted, updated_at) VALUES
    ('b1', 'device:d1', 'x', 'board', 0, 1), ('b2', 'device:d1', 'x', 'board', 1, 1),
    ('n1', 'device:d1', 'x', 'note', 0, 1), ('p1', 'personal:u-42', 'x', 'document', 0, 1);
  INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES
    ('personal:u-42', 'extension_documents', 'p1', 'upsert', '{}', 1),
    ('ws 1', 'collections', 'c1', 'upsert', '{}', 1),
    ('vault:u-42', 'vault_items', 'v', 'upsert', '{}', 1);
  INSERT INTO outbox_parked VALUES
    (1, 'ws 1', 'collections', 'c1', 'upsert', '{}', NULL, 1, 1, 400, 'bad'),
    (2, 'ws gone', 'collections', 'c2', 'upsert', '{}', NULL, 1, 1, 400, 'bad');
  INSERT INTO workspaces (id, name, updated_at) VALUES ('ws 1', ' Team plans ', 1);
  INSERT INTO collections (id, workspace_id, data, deleted, updated_at) VALUES
    ('c1', 'ws 1', '{}', 0, 1), ('c0', 'ws 1', '{}', 1, 1);
"""


def account_home(tmp_path: Path, start_host) -> Path:
    """A home whose last account is USER, its database created by a first start and then seeded."""
    data = tmp_path / "data" / "com.zolvet.app"
    (data / "users" / USER).mkdir(parents=True)
    (data / "users" / USER / "zolvet.db").write_bytes(b"")  # start-up opens an existing account database only
    (data / "device.json").write_text(json.dumps({"lastUserId": USER}))
    first = start_host(home=tmp_path)
    assert first.call("deep_link_take_pending") == []
    assert first.close() == 0
    db = data / "users" / USER / "zolvet.db"
    subprocess.run([SQLITE, str(db), SEED], check=True)
    return db


def test_summary_of_a_seeded_account(start_host, tmp_path):
    account_home(tmp_path, start_host)
    h = start_host(home=tmp_path)
    report = h.call("account_local_only_summary", {"userId": USER})
    assert report == {
        "deviceBoards": 1, "deviceDocuments": 0, "deviceOther": 1, "unsyncedChanges": 2, "refusedChanges": 1,
        "keptScopes": [
            {"scopeId": "personal:u-42", "kind": "personal", "name": None, "collections": 0, "requests": 0,
             "environments": 0, "records": 1, "queuedChanges": 1},
            {"scopeId": "ws 1", "kind": "workspace", "name": " Team plans ", "collections": 1, "requests": 0,
             "environments": 0, "records": 0, "queuedChanges": 1},
        ],
        "databaseKeptWhole": False,
    }
    assert list(report) == list(WHOLE)
    assert list(report["keptScopes"][0]) == ["scopeId", "kind", "name", "collections", "requests", "environments",
                                             "records", "queuedChanges"]


def test_refusals(start_host, tmp_path):
    account_home(tmp_path, start_host)
    h = start_host(home=tmp_path)
    missing = h.error_of("account_local_only_summary", {})
    assert "account_local_only_summary" in missing and "userId" in missing
    assert "userId" in h.error_of("account_local_only_summary", {"userId": 42})
    assert h.error_of("account_local_only_summary", {"userId": ""}) == \
        "account_local_only_summary requires an account id"
    for other in (" ", "u-43", "_local"):
        assert h.error_of("account_local_only_summary", {"userId": other}) == \
            "the open database belongs to another account"


def test_signed_out_database_belongs_to_no_account(host):
    assert host.error_of("account_local_only_summary", {"userId": "u-1"}) == \
        "the open database belongs to another account"


def test_encrypted_database_is_kept_whole_locked_or_not(start_host, tmp_path):
    db = account_home(tmp_path, start_host)
    h = start_host(home=tmp_path)
    h.call("sync_encryption_enable", {"passphrase": "8chars-ok"}, timeout=120)
    assert Path(str(db) + ".keyparams").is_file()
    assert h.call("account_local_only_summary", {"userId": USER}) == WHOLE
    assert h.call("sync_lock") is None
    assert h.call("account_local_only_summary", {"userId": USER}) == WHOLE
