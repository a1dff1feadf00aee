"""Board moves between the personal and a team scope on this device, the team
board's pending count, and the signed-out scope's migration into the
signed-in account, through zolvet-host; the account database is seeded and
read with the sqlite3 tool."""
import json
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from cloud_fixtures import cloud, signed_in  # noqa: E402,F401

SQLITE = shutil.which("sqlite3")
pytestmark = pytest.mark.skipif(SQLITE is None, reason="sqlite3 tool not installed")
EXT = "task-manager"
UNAVAILABLE = "sync db unavailable (failed to open or locked)"


def sql(db: Path, script: str) -> str:
    return subprocess.run([SQLITE, "-cmd", ".timeout 5000", str(db)], input=script, capture_output=True, text=True,
                          check=True).stdout


def rows(db: Path, query: str) -> list:
    out = subprocess.run([SQLITE, "-json", str(db), query], capture_output=True, text=True, check=True).stdout
    return json.loads(out) if out.strip() else []


# Board b in personal:u1: column c (tombstone) with live card g below it, card
# k, and b's companion body; b2 is another board; t1b already a team board
# with its card t1c.
BOARD = """
INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, sort_key,
                                 updated_at, version, deleted, server_seq) VALUES
 ('b', 'personal:u1', 'task-manager', 'board', NULL, '{"name":"Sprint"}', 'a', 5, 3, 0, 30),
 ('c', 'personal:u1', 'task-manager', 'column', 'b', '{}', 'b', 5, 2, 1, 31),
 ('g', 'personal:u1', 'task-manager', 'card', 'c', '{}', 'c', 5, 2, 0, 32),
 ('k', 'personal:u1', 'task-manager', 'card', 'b', '{}', 'd', 5, 1, 0, NULL),
 ('b::body', 'personal:u1', 'task-manager', 'body', NULL, 'x', 'e', 5, 1, 0, NULL),
 ('b2', 'personal:u1', 'task-manager', 'board', NULL, '{}', 'f', 5, 1, 0, NULL),
 ('t1b', 'team:t1', 'task-manager', 'board', NULL, '{}', 'g', 5, 1, 0, NULL),
 ('t1c', 'team:t1', 'task-manager', 'card', 't1b', '{}', 'h', 5, 1, 0, NULL);
INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) VALUES
 ('personal:u1', 'extension_documents', 'b', 'upsert', '{"set":{}}', 3, 1),
 ('personal:u1', 'extension_documents', 'c', 'delete', 'null', 2, 1),
 ('personal:u1', 'extension_documents', 'k', 'upsert', '{"set":{}}', NULL, 1),
 ('personal:u2', 'extension_documents', 'k', 'upsert', '{"set":{}}', NULL, 1);
"""


def board(root="b", team="t1", user="u1"):
    return {"userId": user, "extensionId": EXT, "rootId": root, "teamId": team}


def snapshot(db):
    return (rows(db, "SELECT * FROM extension_documents ORDER BY id"), rows(db, "SELECT * FROM outbox ORDER BY seq"))


def test_a_board_moves_to_a_team_and_back(signed_in):
    h, db = signed_in
    sql(db, BOARD)
    assert h.call("records_team_item_pending_ops", board()) == {"pending": 0}
    assert h.call("records_move_to_team_local", board()) == {"moved": 4}
    assert rows(db, "SELECT id, workspace_id, version, server_seq FROM extension_documents ORDER BY id") == [
        {"id": "b", "workspace_id": "team:t1", "version": 3, "server_seq": 30},
        {"id": "b2", "workspace_id": "personal:u1", "version": 1, "server_seq": None},
        {"id": "b::body", "workspace_id": "team:t1", "version": 1, "server_seq": None},
        {"id": "c", "workspace_id": "personal:u1", "version": 2, "server_seq": 31},
        {"id": "g", "workspace_id": "team:t1", "version": 2, "server_seq": 32},
        {"id": "k", "workspace_id": "team:t1", "version": 1, "server_seq": None},
        {"id": "t1b", "workspace_id": "team:t1", "version": 1, "server_seq": None},
        {"id": "t1c", "workspace_id": "team:t1", "version": 1, "server_seq": None},
    ]
    assert json.loads(rows(db, "SELECT data FROM extension_documents WHERE id = 'b'")[0]["data"]) == \
        {"name": "Sprint", "visibility": "team", "teamId": "t1"}
    # The queued entries followed their records; none was added.
    assert [(r["workspace_id"], r["entity_id"]) for r in rows(db, "SELECT * FROM outbox ORDER BY seq")] == \
        [("team:t1", "b"), ("personal:u1", "c"), ("team:t1", "k"), ("personal:u2", "k")]
    assert h.call("records_team_item_pending_ops", board()) == {"pending": 2}
    assert h.call("records_team_item_pending_ops", board(root="nothing")) == {"pending": 0}
    assert h.call("records_team_item_pending_ops", board(team="t2")) == {"pending": 0}

    # g's tombstoned column stayed personal, so g is no longer below b.
    assert h.call("records_move_to_personal_local", board()) == {"moved": 3}
    assert json.loads(rows(db, "SELECT data FROM extension_documents WHERE id = 'b'")[0]["data"]) == \
        {"name": "Sprint", "visibility": "private", "teamId": None}
    assert [r["workspace_id"] for r in rows(db, "SELECT workspace_id FROM outbox ORDER BY seq")] == \
        ["personal:u1", "personal:u1", "personal:u1", "personal:u2"]
    assert h.call("records_team_item_pending_ops", board()) == {"pending": 0}


PREFIX = "invalid args `{}` for command `{}`: "


TREE_REFUSALS = {
    "records_move_to_team_local": [("missing", "not_found"), ("c", "not_found"), ("t1b", "not_found"),
                                   ("k", "not_top_level")],
    "records_move_to_personal_local": [("missing", "not_found"), ("b", "not_found"), ("t1c", "not_top_level")],
    "records_team_item_pending_ops": [],
}


@pytest.mark.parametrize("command", sorted(TREE_REFUSALS))
def test_refusals_change_nothing(signed_in, command):
    h, db = signed_in
    sql(db, BOARD)
    before = snapshot(db)
    cases = [
        ({"userId": "u1", "extensionId": EXT, "rootId": "b"},
         PREFIX.format("teamId", command) + f"command {command} missing required key teamId"),
        (dict(board(), userId=7), PREFIX.format("userId", command) + "invalid type: integer `7`, expected a string"),
        (board(user="U1"), "wrong_account"),
    ] + [(board(root=root), error) for root, error in TREE_REFUSALS[command]]
    for args, expected in cases:
        assert h.error_of(command, args) == expected, args
    h.call("sync_set_auth", {})
    assert h.error_of(command, board()) == "signed_out"
    assert snapshot(db) == before


def test_a_failing_statement_rolls_the_whole_move_back(signed_in):
    h, db = signed_in
    sql(db, BOARD)
    sql(db, "CREATE TRIGGER refuse BEFORE UPDATE OF workspace_id ON outbox WHEN NEW.entity_id = 'k' "
            "BEGIN SELECT RAISE(ABORT, 'outbox refused'); END;")
    before = snapshot(db)
    assert h.error_of("records_move_to_team_local", board()) == "outbox refused"
    assert snapshot(db) == before


def record(rid, parent=None, data=None):
    return {"id": rid, "record_type": "card", "parent_id": parent, "sort_key": "V", "data": data or {}}


def upsert_local(h, rec):
    args = {"workspaceId": "personal:local", "extensionId": EXT, "record": rec}
    assert h.call("extension_records_upsert", args) == {"status": "queued"}


def test_signed_out_records_join_the_account_and_its_scope_pushes_them(signed_in, cloud):
    h, db = signed_in
    h.call("sync_register_personal", {"scopeId": "personal:u1"})
    h.wait_event("sync:status", lambda p: p["state"] == "idle")
    for rec in (record("p"), record("p::body"), record("ch", "p", {"scope_id": "p"}), record("gone")):
        upsert_local(h, rec)
    assert h.call("extension_records_delete", {"workspaceId": "personal:local", "extensionId": EXT,
                                               "recordId": "gone"}) is None
    sql(db, "DELETE FROM extension_documents WHERE id = 'gone';")  # its queued delete is left alone
    cloud.clear_log()

    assert h.call("personal_migrate_local_scope", {"toScope": "personal:u1"}) == 3
    moved = {r["id"]: r for r in rows(db, "SELECT * FROM extension_documents WHERE workspace_id = 'personal:u1'")}
    assert len(moved) == 3 and not rows(db, "SELECT id FROM extension_documents WHERE workspace_id = 'personal:local'")
    (p,) = [i for i, r in moved.items() if r["parent_id"] is None and not i.endswith("::body")]
    (child,) = [i for i, r in moved.items() if r["parent_id"] is not None]
    assert p + "::body" in moved and moved[child]["parent_id"] == p
    assert json.loads(moved[child]["data"]) == {"scope_id": p}
    assert all(r["version"] == 1 and r["server_seq"] is None for r in moved.values())
    assert rows(db, "SELECT COUNT(*) AS n FROM outbox WHERE workspace_id = 'personal:local'") == [{"n": 0}]

    # Woken after the commit: the push comes now, not after the idle wait.
    deadline = time.monotonic() + 10
    pushed = []
    while not pushed:
        assert time.monotonic() < deadline, "the target scope was not woken"
        pushed = [json.loads(r["body"]) for r in cloud.logged() if r["path"] == "/sync/personal/push"]
        time.sleep(0.02)
    ops = {op["entity_id"]: op for op in pushed[0]["ops"]}
    assert {p, p + "::body", child, "gone"} <= set(ops)
    assert ops[child]["fields"]["set"]["parent_uid"] == p
    assert ops[child]["fields"]["set"]["scope_id"] == p

    assert h.call("personal_migrate_local_scope", {"toScope": "personal:u1"}) == 0


def test_migration_answers_and_refusals(signed_in):
    h, db = signed_in
    upsert_local(h, record("a"))
    upsert_local(h, record("a2", "a"))
    prefix = PREFIX.format("toScope", "personal_migrate_local_scope")
    assert h.error_of("personal_migrate_local_scope", {}) == \
        prefix + "command personal_migrate_local_scope missing required key toScope"
    assert h.error_of("personal_migrate_local_scope", {"toScope": None}) == \
        prefix + "invalid type: null, expected a string"
    assert h.call("personal_migrate_local_scope", {"toScope": "personal:local"}) == 0

    sql(db, "CREATE TRIGGER refuse BEFORE UPDATE ON outbox BEGIN SELECT RAISE(ABORT, 'outbox refused'); END;")
    before = snapshot(db)
    assert h.error_of("personal_migrate_local_scope", {"toScope": "personal:u1"}) == "outbox refused"
    assert snapshot(db) == before
    sql(db, "DROP TRIGGER refuse;")
    # The form of the target is not checked, and a scope without a sync task
    # still receives the records.
    assert h.call("personal_migrate_local_scope", {"toScope": "team:t9"}) == 2
    assert rows(db, "SELECT DISTINCT workspace_id FROM extension_documents") == [{"workspace_id": "team:t9"}]


def test_a_locked_database_refuses_all_but_the_no_op_migration(signed_in):
    h, db = signed_in
    sql(db, BOARD)
    h.call("sync_encryption_enable", {"passphrase": "8chars-ok"}, timeout=120)
    assert h.call("sync_lock") is None
    assert h.call("personal_migrate_local_scope", {"toScope": "personal:local"}) == 0
    assert h.error_of("personal_migrate_local_scope", {"toScope": "personal:u1"}) == UNAVAILABLE
    for command in ("records_move_to_team_local", "records_move_to_personal_local",
                    "records_team_item_pending_ops"):
        assert h.error_of(command, board()) == UNAVAILABLE
