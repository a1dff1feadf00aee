"""sync_apply_broadcast through zolvet-host, on account databases seeded with
the plain sqlite3 tool and read back with it."""
import shutil
import subprocess
from pathlib import Path

import pytest

SQLITE = shutil.which("sqlite3")
pytestmark = pytest.mark.skipif(SQLITE is None, reason="sqlite3 tool not installed")

DB = Path("data") / "com.zolvet.app" / "users" / "_local" / "zolvet.db"

SEED = """
INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ('w1', 'cloud', '10');
INSERT INTO collections (id, workspace_id, data, updated_at, server_seq) VALUES ('old', 'w1', '{"v":0}', 1, 9);
INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at)
  VALUES ('w1', 'collections', 'busy', 'upsert', '{}', 1);
"""


def sql(home: Path, script: str) -> str:
    done = subprocess.run([SQLITE, str(home / DB)], input=script, capture_output=True, text=True, check=True)
    return done.stdout.strip()


def change(entity_id, seq=None, data=None, entity_type="collections", deleted=False):
    c = {"entity_type": entity_type, "entity_id": entity_id, "deleted": deleted, "version": 2, "updated_at": 5,
         "data": {"v": entity_id} if data is None else data}
    if seq is not None:
        c["server_seq"] = seq
    return c


@pytest.fixture
def host(start_host, tmp_path):
    first = start_host(home=tmp_path)
    assert first.call("deep_link_take_pending") == []
    assert first.close() == 0
    sql(tmp_path, SEED)
    return start_host(home=tmp_path)


def broadcast(h, changes, scope="w1"):
    return h.call("sync_apply_broadcast", {"workspaceId": scope, "changes": changes})


def cursor(home):
    return sql(home, "SELECT pull_cursor FROM sync_state WHERE workspace_id = 'w1' AND target = 'cloud';")


def applied_events(h):
    return [e["payload"] for e in h.events("sync:remote-applied")]


def test_a_list_that_continues_the_cursor_is_applied(host, tmp_path):
    assert broadcast(host, []) is True
    assert applied_events(host) == []
    assert broadcast(host, [change("a", 11), change("b", 12)]) is True
    assert cursor(tmp_path) == "12"
    assert applied_events(host) == [{"workspaceId": "w1", "entityIds": ["a", "b"]}]
    assert sql(tmp_path, "SELECT id, data, version, server_seq FROM collections WHERE id IN ('a','b') ORDER BY id;") \
        == 'a|{"v":"a","id":"a"}|2|11\nb|{"v":"b","id":"b"}|2|12'

    # Out of order: the lowest number continues the cursor, the highest is stored.
    assert broadcast(host, [change("c", 15), change("d", 13)]) is True
    assert cursor(tmp_path) == "15"


def test_a_gap_writes_nothing(host, tmp_path):
    assert broadcast(host, [change("far", 13)]) is False
    assert cursor(tmp_path) == "10"
    assert sql(tmp_path, "SELECT COUNT(*) FROM collections WHERE id = 'far';") == "0"
    assert applied_events(host) == []


def test_a_held_back_change_stops_the_cursor_but_not_later_changes(host, tmp_path):
    assert broadcast(host, [change("a", 11), change("busy", 12), change("b", 13)]) is False
    assert cursor(tmp_path) == "11"
    assert applied_events(host) == [{"workspaceId": "w1", "entityIds": ["a", "b"]}]
    assert sql(tmp_path, "SELECT COUNT(*) FROM collections WHERE id = 'busy';") == "0"


def test_stale_and_unnumbered_changes(host, tmp_path):
    # Already applied: nothing written, no event, still a clean answer.
    assert broadcast(host, [change("old", 9, {"v": 9}), change("old", 8, {"v": 8})]) is True
    assert applied_events(host) == []
    assert sql(tmp_path, "SELECT data FROM collections WHERE id = 'old';") == '{"v":0}'
    # No sequence numbers: no gap, the cursor stays.
    assert broadcast(host, [change("n1")]) is True
    assert cursor(tmp_path) == "10"
    assert applied_events(host) == [{"workspaceId": "w1", "entityIds": ["n1"]}]


def test_bad_arguments_and_failures_change_nothing(host, tmp_path):
    bad = host.error_of("sync_apply_broadcast", {"workspaceId": "w1", "changes": [change("a", 11), {"entity_id": "x"}]})
    assert bad.startswith("invalid args `changes` for command `sync_apply_broadcast`: "), bad
    assert host.error_of("sync_apply_broadcast", {"changes": []}).startswith("invalid args `workspaceId`")
    assert host.error_of("sync_apply_broadcast", {"workspaceId": "w1", "changes": {}}).startswith("invalid args `changes`")
    assert cursor(tmp_path) == "10"

    # A failing change keeps what came before it, but not the cursor.
    assert host.error_of("sync_apply_broadcast", {"workspaceId": "w1", "changes": [
        change("a", 11), change("x", 12, entity_type="widgets")]}) == "unknown entity type from wire: widgets"
    assert cursor(tmp_path) == "10"
    assert sql(tmp_path, "SELECT COUNT(*) FROM collections WHERE id = 'a';") == "1"
    assert applied_events(host) == []
