"""records_move_to_cloud and records_item_pending_ops through zolvet-host
against the fake cloud: one atomic push, limits checked before sending,
refusals, and rows edited while the push is in flight."""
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
EXT = "ext"
PUSH = "/sync/personal/push"


def sql(db: Path, script: str) -> str:
    return subprocess.run([SQLITE, "-cmd", ".timeout 5000", str(db)], input=script, capture_output=True, text=True,
                          check=True).stdout


def seed_tree(db, children, root="b1", scope="device:u1", root_data="{}"):
    rows = [f"('{root}', '{scope}', '{EXT}', 'board', NULL, '{root_data}', 'a', 10, 3, 0)"]
    rows += [f"('{root}-c{i:03}', '{scope}', '{EXT}', 'card', '{root}', '{{}}', 'b', 10, 2, 0)" for i in range(children)]
    sql(db, "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, "
            "sort_key, updated_at, version, deleted) VALUES " + ",".join(rows) + ";")


def move(h, root="b1", user="u1"):
    return {"extensionId": EXT, "userId": user, "rootId": root}


def pushes(cloud):
    return [json.loads(r["body"]) for r in cloud.logged() if r["path"] == PUSH]


def test_a_tree_of_500_moves_in_one_atomic_push(signed_in, cloud):
    h, db = signed_in
    seed_tree(db, 499)
    assert h.call("records_move_to_cloud", move(h)) == {"moved": 500}
    (body,) = pushes(cloud)
    assert list(body) == ["client_id", "ops", "atomic"] and body["atomic"] is True
    assert len(body["ops"]) == 500 and body["ops"][0]["entity_id"] == "b1"
    assert body["ops"][0]["fields"]["set"] == {"extension_id": EXT, "record_type": "board", "sort_key": "a"}
    assert sql(db, "SELECT COUNT(*) FROM extension_documents WHERE workspace_id = 'personal:u1' "
                   "AND server_seq IS NOT NULL;").strip() == "500"
    assert sql(db, "SELECT COUNT(*) FROM outbox;").strip() == "0"
    assert h.call("records_item_pending_ops", move(h)) == {"pending": 0}
    # Moved already: the device scope holds no such tree any more.
    assert h.error_of("records_move_to_cloud", move(h)) == "not_found"


def test_limits_are_checked_before_anything_is_sent(signed_in, cloud):
    h, db = signed_in
    seed_tree(db, 500)
    assert h.error_of("records_move_to_cloud", move(h)) == "too_many_records:501:500"
    base = len(json.dumps({"set": {"pad": "", "extension_id": EXT, "record_type": "board", "sort_key": "a"},
                           "unset": []}, separators=(",", ":")))
    for root, size in (("fits", 250000), ("big", 250001)):
        seed_tree(db, 0, root=root, root_data=json.dumps({"pad": "x" * (size - base)}))
    assert h.error_of("records_move_to_cloud", move(h, "big")) == "too_large:big"
    assert pushes(cloud) == []
    assert h.call("records_move_to_cloud", move(h, "fits")) == {"moved": 1}


@pytest.mark.parametrize("case,expected", [
    ("signed_out", "signed_out"), ("other_case", "wrong_account"), ("child", "not_top_level"),
    ("missing", "not_found"), ("offline", "offline"), ("no_atomic", "server_without_atomic"),
])
def test_move_errors(signed_in, cloud, case, expected):
    h, db = signed_in
    seed_tree(db, 2)
    args = move(h)
    if case == "signed_out":
        h.call("sync_set_auth", {"token": "tok", "baseUrl": None, "clientId": None, "userId": "u1"})
    elif case == "other_case":
        args["userId"] = "U1"
    elif case == "child":
        args["rootId"] = "b1-c000"
    elif case == "missing":
        args["rootId"] = "nope"
    elif case == "offline":
        h.call("sync_set_auth", {"token": "tok", "baseUrl": "http://127.0.0.1:1", "clientId": "dev1",
                                 "userId": "u1"})
    elif case == "no_atomic":
        cloud.atomic_mode = "ignore"
    assert h.error_of("records_move_to_cloud", args) == expected
    assert sql(db, "SELECT COUNT(*) FROM extension_documents WHERE workspace_id = 'device:u1';").strip() == "3"


@pytest.mark.parametrize("refusals,reason", [({"b1-c001": "refused:quota"}, "quota"), ({}, "rejected")])
def test_an_atomic_refusal_changes_nothing(signed_in, cloud, refusals, reason):
    h, db = signed_in
    seed_tree(db, 2)
    refuse = refusals or {"b1": "atomic_batch_rejected"}
    cloud.add_fault(method="POST", path=PUSH, refuse=refuse)
    assert h.call("records_move_to_cloud", move(h)) == {"moved": 0, "refused": reason}
    assert sql(db, "SELECT COUNT(*) FROM extension_documents WHERE workspace_id = 'device:u1';").strip() == "3"


def test_rows_edited_during_the_push_are_queued(signed_in, cloud):
    h, db = signed_in
    seed_tree(db, 2)
    h.call("sync_register_personal", {"scopeId": "personal:u1"})
    h.wait_event("sync:status", lambda p: p["state"] == "idle")
    cloud.add_fault(method="POST", path=PUSH, delay_ms=1500)
    call_id = h.send("records_move_to_cloud", move(h))
    deadline = time.monotonic() + 30
    while not pushes(cloud):  # the snapshot is taken once the push is on its way
        assert time.monotonic() < deadline, "the push never arrived"
        time.sleep(0.02)
    # While the push waits in the fake: edit one child, delete another, add a third.
    sql(db, "UPDATE extension_documents SET version = 3, updated_at = 99, data = '{\"t\":1}' WHERE id = 'b1-c000';"
            "UPDATE extension_documents SET deleted = 1, updated_at = 99 WHERE id = 'b1-c001';"
            "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, "
            "sort_key, updated_at, version, deleted) VALUES ('b1-new', 'device:u1', 'ext', 'card', 'b1', '{}', 'c', "
            "99, 1, 0);")
    answer = h.answer(call_id, 30)
    assert answer["ok"] == {"moved": 4}
    assert sql(db, "SELECT entity_id, op, base_version FROM outbox ORDER BY entity_id;").split() == \
        ["b1-c000|upsert|1", "b1-c001|delete|1", "b1-new|upsert|"]  # base: the ack's version
    assert sql(db, "SELECT id, server_seq IS NULL FROM extension_documents ORDER BY id;").split() == \
        ["b1|0", "b1-c000|1", "b1-c001|1", "b1-new|1"]
    # The woken personal scope pushes what was queued.
    h.wait_event("sync:status", lambda p: p["state"] == "idle" and p["pending"] == 0, timeout=30)


PERSONAL_TREE = """
INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, sort_key,
                                 updated_at, version, deleted, server_seq) VALUES
 ('r', 'personal:u1', 'ext', 'board', NULL, '{}', 'a', 5, 7, 0, 70),
 ('t', 'personal:u1', 'ext', 'card', 'r', '{}', 'b', 5, 2, 1, 71),
 ('g', 'personal:u1', 'ext', 'card', 't', '{}', 'c', 5, 2, 0, 72),
 ('r::body', 'personal:u1', 'ext', 'body', NULL, 'x', 'd', 5, 4, 0, 73),
 ('other', 'personal:u1', 'ext', 'board', NULL, '{}', 'e', 5, 1, 0, 74),
 ('d1', 'personal:u1', 'documents', 'doc', 'gone', '{}', 'a', 5, 3, 0, 75),
 ('k1', 'personal:u1', 'task-manager', 'task', NULL, '{}', 'a', 5, 3, 0, 76),
 ('k2', 'personal:u1', 'task-manager', 'task', NULL, '{}', 'a', 5, 3, 1, 77);
INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) VALUES
 ('personal:u1', 'extension_documents', 'r', 'upsert', '{}', 6, 1),
 ('personal:u1', 'extension_documents', 't', 'delete', 'null', 2, 1),
 ('personal:u1', 'extension_documents', 'g', 'upsert', '{}', 1, 1),
 ('w', 'extension_documents', 'r', 'upsert', '{}', 1, 1);
"""


def test_moving_a_tree_to_the_device_queues_cloud_deletes(signed_in):
    h, db = signed_in
    sql(db, PERSONAL_TREE)
    tree = {"extensionId": "ext", "userId": "u1", "rootId": "r"}
    assert h.call("records_item_pending_ops", tree) == {"pending": 2}  # the tombstone's delete does not count
    assert h.call("records_move_to_device", tree) == {"moved": 3}
    assert sql(db, "SELECT entity_id, op, fields, base_version FROM outbox WHERE workspace_id = 'personal:u1' "
                   "ORDER BY entity_id, op;").split() == \
        ["g|delete|null|2", "r|delete|null|7", "r::body|delete|null|4", "t|delete|null|2"]
    device = sql(db, "SELECT id, version, server_seq IS NULL, updated_at FROM extension_documents "
                     "WHERE workspace_id = 'device:u1' ORDER BY id;").split()
    assert [row.rsplit("|", 1)[0] for row in device] == ["g|1|1", "r|1|1", "r::body|1|1"]
    assert len({row.rsplit("|", 1)[1] for row in device}) == 1  # one time for the whole move
    assert sql(db, "SELECT workspace_id FROM extension_documents WHERE id = 't';").strip() == "personal:u1"
    assert h.error_of("records_move_to_device", tree) == "not_found"
    assert h.error_of("records_move_to_device", dict(tree, userId="u2")) == "wrong_account"


def test_copies_to_the_device_queue_nothing(signed_in):
    h, db = signed_in
    sql(db, PERSONAL_TREE)
    assert h.error_of("records_copy_to_device", {"extensionId": "ext", "userId": "u1", "rootId": "g"}) == \
        "not_top_level"
    assert h.call("records_copy_to_device", {"extensionId": "ext", "userId": "u1", "rootId": "r"}) == {"copied": 3}
    assert h.call("records_copy_cloud_to_device", {"userId": "u1"}) == {"copied": 2}
    assert sql(db, "SELECT entity_id FROM outbox WHERE workspace_id = 'personal:u1' ORDER BY entity_id;").split() \
        == ["t"]
    assert sql(db, "SELECT id FROM extension_documents WHERE workspace_id = 'personal:u1' ORDER BY id;").split() \
        == ["k2", "other", "t"]
    h.call("sync_set_auth", {})
    assert h.error_of("records_copy_cloud_to_device", {"userId": "u1"}) == "signed_out"


def test_a_switch_during_the_push_fails_the_move_instead_of_answering_for_the_next_account(signed_in, cloud):
    h, db = signed_in
    seed_tree(db, 3)
    cloud.add_fault(method="POST", path=PUSH, delay_ms=8000)
    call_id = h.send("records_move_to_cloud", move(h))
    deadline = time.monotonic() + 30
    while not pushes(cloud):
        assert time.monotonic() < deadline, "the push never arrived"
        time.sleep(0.02)
    h.call("sync_set_auth", {"token": "tok2", "baseUrl": cloud.base_url, "clientId": "dev1", "userId": "u2"})
    h.wait_event("sync:db-switched", lambda p: True)
    answer = h.answer(call_id, 60)
    # The cloud took the records; the move did not land in u1's file, and
    # no count of the other account's rows passes for its outcome.
    assert answer.get("err", "").startswith("sync db target changed mid-operation"), answer
    assert sql(db, "SELECT COUNT(*) FROM extension_documents WHERE workspace_id = 'device:u1';").strip() == "4"
