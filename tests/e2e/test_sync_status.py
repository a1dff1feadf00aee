"""sync_status through zolvet-host, on account databases whose outbox,
parked rows and cursors were written with the plain sqlite3 tool."""
import shutil
import subprocess
from pathlib import Path

import pytest

SQLITE = shutil.which("sqlite3")
pytestmark = pytest.mark.skipif(SQLITE is None, reason="sqlite3 tool not installed")

DB = Path("data") / "com.zolvet.app" / "users" / "_local" / "zolvet.db"


def sql(db: Path, script: str):
    subprocess.run([SQLITE, str(db)], input=script, capture_output=True, text=True, check=True)


def seeded_home(start_host, home: Path, script: str) -> Path:
    """Lets a first host create the database, then writes `script` into it."""
    h = start_host(home=home)
    assert h.call("deep_link_take_pending") == []
    assert h.close() == 0
    sql(home / DB, script)
    return home


SEED = """
INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) VALUES
  ('w1', 'collections', 'c1', 'upsert', '{}', NULL, 1),
  ('w1', 'collections', 'c2', 'delete', 'null', 3, 2),
  ('team:t1', 'requests', 'r1', 'upsert', '{}', NULL, 3),
  ('personal:u1', 'extension_documents', 'd1', 'upsert', '{}', 1, 4);
INSERT INTO outbox_parked (seq, workspace_id, entity_type, entity_id, op, fields, base_version, created_at,
                           parked_at, http_status, reason) VALUES
  (90, 'w1', 'collections', 'c9', 'upsert', '{}', NULL, 1, 5, 413, 'too big'),
  (91, 'team:t1', 'requests', 'r9', 'delete', 'null', NULL, 1, 5, 422, 'no');
INSERT INTO sync_state (workspace_id, target, pull_cursor, last_pull_at) VALUES
  ('w1', 'cloud', '42', 1700000000000),
  ('w1', 'team', '999', 5),
  ('team:t1', 'cloud', '12abc', NULL),
  ('personal:u1', 'cloud', '-7', 8),
  ('vault:u1', 'cloud', '99999999999999999999', 9),
  ('w2', 'cloud', NULL, NULL),
  ('w3', 'cloud', '+15', 10);
"""


def test_sync_status_counts_each_scope_and_reads_odd_cursors_as_zero(start_host, tmp_path):
    home = seeded_home(start_host, tmp_path, SEED)
    h = start_host(home=home)
    cases = {
        "w1": {"pending": 2, "pullCursor": 42, "parked": 1, "lastPullAt": 1700000000000},
        "team:t1": {"pending": 1, "pullCursor": 0, "parked": 1, "lastPullAt": None},
        "personal:u1": {"pending": 1, "pullCursor": -7, "parked": 0, "lastPullAt": 8},
        "vault:u1": {"pending": 0, "pullCursor": 0, "parked": 0, "lastPullAt": 9},
        "w2": {"pending": 0, "pullCursor": 0, "parked": 0, "lastPullAt": None},
        "w3": {"pending": 0, "pullCursor": 15, "parked": 0, "lastPullAt": 10},
        "never-synced": {"pending": 0, "pullCursor": 0, "parked": 0, "lastPullAt": None},
    }
    for scope, expected in cases.items():
        answer = h.call("sync_status", {"workspaceId": scope})
        assert answer == expected, scope
        assert list(answer) == ["pending", "pullCursor", "parked", "lastPullAt"]


def test_sync_status_reports_the_database_error(start_host, tmp_path):
    home = seeded_home(start_host, tmp_path, "DROP TABLE outbox_parked;")
    h = start_host(home=home)
    assert h.error_of("sync_status", {"workspaceId": "w1"}) == "no such table: outbox_parked"
    assert h.error_of("sync_status", {}).startswith("invalid args `workspaceId` for command `sync_status`")
