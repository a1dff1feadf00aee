"""Lists of changes the cloud decides the length of (a pulled page, a
broadcast) hold the account database a slice at a time: a save that comes
while one is written is answered before the list is through, and the list
still lands whole."""
import json
import sqlite3
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from cloud_fixtures import cloud, signed_in  # noqa: E402,F401

CHANGES = 30_000
SCOPE = "personal:u1"


def page(n):
    changes = [{"entity_type": "collections", "entity_id": f"c{i}", "version": 1, "server_seq": i,
                "updated_at": 1, "data": {"name": f"n{i}"}} for i in range(1, n + 1)]
    return json.dumps({"changes": changes, "max_seq": n, "has_more": False})


def stored_rows(db):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as conn:
        return conn.execute("SELECT COUNT(*) FROM collections WHERE workspace_id = ?", (SCOPE,)).fetchone()[0]


def wait_for_rows(db, timeout=120):
    """Until the list's first rows are committed: its writing has begun."""
    deadline = time.monotonic() + timeout
    while stored_rows(db) == 0:
        assert time.monotonic() < deadline, "no row of the list was committed"
        time.sleep(0.005)


def test_a_save_during_a_large_pull_page_is_answered_before_the_page_is_through(signed_in, cloud):
    h, db = signed_in
    cloud.add_fault(method="GET", path="/sync/personal/pull", body=page(CHANGES))
    h.call("sync_register_personal", {"scopeId": SCOPE})
    wait_for_rows(db)
    h.call("workspace_db_set_pref", {"workspaceId": SCOPE, "key": "k", "value": "v"})
    assert stored_rows(db) < CHANGES
    assert not [e for e in h.events("sync:remote-applied") if e["payload"]["workspaceId"] == SCOPE]
    applied = h.wait_event("sync:remote-applied", lambda p: p["workspaceId"] == SCOPE)["payload"]
    assert len(applied["entityIds"]) == CHANGES
    h.wait_event("sync:status", lambda p: p["workspaceId"] == SCOPE and p["state"] not in ("pulling", "pushing"))
    assert h.call("sync_status", {"workspaceId": SCOPE})["pullCursor"] == CHANGES
    assert stored_rows(db) == CHANGES
    assert h.call("workspace_db_get_pref", {"workspaceId": SCOPE, "key": "k"}) == "v"


def test_a_save_during_a_large_broadcast_is_answered_before_the_broadcast(signed_in):
    h, db = signed_in
    changes = json.loads(page(CHANGES))["changes"]
    broadcast = h.send("sync_apply_broadcast", {"workspaceId": SCOPE, "changes": changes})
    wait_for_rows(db)
    h.call("workspace_db_set_pref", {"workspaceId": SCOPE, "key": "k", "value": "v"})
    assert stored_rows(db) < CHANGES
    assert not h.answered(broadcast)
    assert h.answer(broadcast)["ok"] is True
    assert h.call("sync_status", {"workspaceId": SCOPE})["pullCursor"] == CHANGES
    assert stored_rows(db) == CHANGES


def test_a_broadcast_change_that_fails_keeps_the_changes_before_it(signed_in):
    h, db = signed_in
    changes = json.loads(page(3))["changes"]
    changes.insert(2, {"entity_type": "no_such_type", "entity_id": "x", "version": 1, "server_seq": 3,
                       "updated_at": 1, "data": {}})
    changes[3]["server_seq"] = 4
    assert h.error_of("sync_apply_broadcast", {"workspaceId": SCOPE, "changes": changes}) == \
        "unknown entity type from wire: no_such_type"
    assert stored_rows(db) == 2
    assert h.call("sync_status", {"workspaceId": SCOPE})["pullCursor"] == 0


def scope_rows_and_cursor(db):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as conn:
        rows = conn.execute("SELECT COUNT(*) FROM collections WHERE workspace_id = ?", (SCOPE,)).fetchone()[0]
        cursor = conn.execute("SELECT pull_cursor FROM sync_state WHERE workspace_id = ? AND target = 'cloud'",
                              (SCOPE,)).fetchone()
    return rows, cursor[0] if cursor else None


def test_a_switch_between_two_slices_of_a_broadcast_writes_nothing_into_the_new_account(signed_in, cloud, tmp_path):
    h, db = signed_in
    changes = json.loads(page(CHANGES))["changes"]
    broadcast = h.send("sync_apply_broadcast", {"workspaceId": SCOPE, "changes": changes})
    wait_for_rows(db)
    h.call("sync_set_auth", {"token": "tok2", "baseUrl": cloud.base_url, "clientId": "dev1", "userId": "u2"})
    h.wait_event("sync:db-switched")
    answer = h.answer(broadcast)
    u2 = tmp_path / "data" / "com.zolvet.app" / "users" / "u2" / "zolvet.db"
    # The rest of u1's list is refused, not written into u2's database, and
    # u2's cursor does not jump past changes it never had.
    assert scope_rows_and_cursor(u2) == (0, None)
    assert "target changed" in answer.get("err", ""), answer
    rows, cursor = scope_rows_and_cursor(db)
    assert 0 < rows < CHANGES, rows
    assert cursor in (None, "0", 0)
