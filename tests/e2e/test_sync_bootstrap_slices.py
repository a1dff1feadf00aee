"""A cloud bootstrap of many records holds the account database a slice at
a time: a save of another workspace that comes while the reply is applied is
answered before the workspace's rows change, and a bootstrap that fails late
in its reply leaves the workspace's rows as they were."""
import json
import sqlite3
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from cloud_fixtures import cloud, signed_in  # noqa: E402,F401

DOCUMENTS = 100_000
ARGS = {"workspaceId": "w9", "serverWorkspaceId": "s"}


def document(i):
    return {"entity_type": "extension_documents", "entity_id": f"d{i}", "version": 1, "server_seq": i,
            "updated_at": 1, "data": {"extension_id": "x", "record_type": "r", "n": i}}


def reply(entries):
    return json.dumps({"workspace": {"id": "u", "name": "n"}, "max_seq": len(entries),
                       "extension_documents": entries})


def readonly(db):
    return sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30)


def workspace_rows(db):
    with readonly(db) as conn:
        return {
            "documents": conn.execute("SELECT id, data, server_seq FROM extension_documents "
                                      "WHERE workspace_id = 'w9' ORDER BY id").fetchall(),
            "collections": conn.execute("SELECT id FROM collections WHERE workspace_id = 'w9'").fetchall(),
            "outbox": conn.execute("SELECT entity_id FROM outbox WHERE workspace_id = 'w9'").fetchall(),
            "tables": conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").fetchall(),
        }


def seed_workspace(db):
    with sqlite3.connect(db) as conn:
        conn.execute("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('mine', 'w9', '{}', 1)")
        conn.execute("INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, "
                     "updated_at, server_seq) VALUES ('kept', 'w9', 'x', 'r', '{}', 1, 7)")
        conn.execute("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
                     "VALUES ('w9', 'collections', 'mine', 'upsert', '{}', 1)")


def wait_for_a_commit(db, bootstrapping, h, timeout=120):
    """Until the host commits anything into the database after the cloud
    sent the reply: its writing of the reply has begun."""
    with sqlite3.connect(db, timeout=30) as conn:
        first = conn.execute("PRAGMA data_version").fetchone()[0]
        deadline = time.monotonic() + timeout
        while conn.execute("PRAGMA data_version").fetchone()[0] == first:
            assert not h.answered(bootstrapping), "the bootstrap answered before anything was committed"
            assert time.monotonic() < deadline, "nothing was committed"
            time.sleep(0.005)


def test_a_save_during_a_large_bootstrap_is_answered_before_the_workspace_changes(signed_in, cloud):
    h, db = signed_in
    seed_workspace(db)
    before = workspace_rows(db)
    cloud.add_fault(method="GET", path="/workspaces/s/sync/bootstrap", status=200,
                    body=reply([document(i) for i in range(1, DOCUMENTS + 1)]), count=1)
    bootstrapping = h.send("sync_bootstrap_cloud", ARGS)
    deadline = time.monotonic() + 60
    while not any(r["path"] == "/workspaces/s/sync/bootstrap" for r in cloud.logged()):
        assert time.monotonic() < deadline, "the bootstrap request never arrived"
        time.sleep(0.01)
    wait_for_a_commit(db, bootstrapping, h)
    h.call("workspace_db_set_pref", {"workspaceId": "other", "key": "k", "value": "v"})
    # The save went in while the reply was still being applied: neither the
    # answer nor any of the workspace's new rows are there yet.
    assert not h.answered(bootstrapping)
    assert workspace_rows(db)["documents"] == before["documents"]
    assert h.answer(bootstrapping, timeout=600)["ok"]["extension_documents"] == DOCUMENTS
    after = workspace_rows(db)
    assert len(after["documents"]) == DOCUMENTS + 1
    assert ("kept", "{}", None) in after["documents"]  # kept, without its server number
    assert after["collections"] == [] and after["outbox"] == []
    assert after["tables"] == before["tables"]
    assert h.call("workspace_db_get_pref", {"workspaceId": "other", "key": "k"}) == "v"
    assert h.call("sync_status", {"workspaceId": "w9"})["pullCursor"] == DOCUMENTS


def test_a_bootstrap_cut_late_in_its_reply_leaves_the_workspace_whole(signed_in, cloud):
    h, db = signed_in
    seed_workspace(db)
    before = workspace_rows(db)
    entries = [document(i) for i in range(1, 10_001)]
    for cut in (5, dict(document(10_001), entity_type="no_such_type")):
        cloud.add_fault(method="GET", path="/workspaces/s/sync/bootstrap", status=200,
                        body=reply(entries + [cut]), count=1)
        error = h.error_of("sync_bootstrap_cloud", ARGS, timeout=300)
        assert error.startswith(("bad bootstrap entry: ", "unknown entity type from wire")), error
        assert workspace_rows(db) == before
        assert h.call("sync_status", {"workspaceId": "w9"})["pullCursor"] == 0


def test_a_save_into_the_workspace_while_its_bootstrap_is_applied_stays_queued(signed_in, cloud):
    h, db = signed_in
    seed_workspace(db)
    before = workspace_rows(db)
    cloud.add_fault(method="GET", path="/workspaces/s/sync/bootstrap", status=200,
                    body=reply([document(i) for i in range(1, DOCUMENTS + 1)]), count=1)
    bootstrapping = h.send("sync_bootstrap_cloud", ARGS)
    wait_for_a_commit(db, bootstrapping, h)
    h.call("workspace_db_save_snapshot",
           {"workspaceId": "w9", "snapshot": {"collections": [{"id": "mine"}, {"id": "draft", "name": "d"}]}})
    assert not h.answered(bootstrapping)
    assert workspace_rows(db)["documents"] == before["documents"]  # the reply is not in yet
    assert h.answer(bootstrapping, timeout=600)["ok"]["extension_documents"] == DOCUMENTS
    # The save came after the bootstrap was asked for: its rows and queued
    # changes stay over the reply, as they would had it come after, and the
    # workspace's task pushes them.
    after = workspace_rows(db)
    assert sorted(after["collections"]) == [("draft",), ("mine",)]
    assert len(after["documents"]) == DOCUMENTS + 1
    records = cloud.scope("workspace", "s").records
    deadline = time.monotonic() + 120
    while ("collections", "draft") not in records:
        assert time.monotonic() < deadline, f"the saved change never reached the cloud: {workspace_rows(db)['outbox']}"
        time.sleep(0.05)
    assert records[("collections", "draft")]["data"]["name"] == "d"
