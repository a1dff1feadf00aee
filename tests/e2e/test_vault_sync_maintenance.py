"""The vault sync maintenance commands through zolvet-host: the pending count,
delete everywhere, forget cloud (which also stops the old scope's sync task,
against the fake cloud) and the reconcile pass."""
import calendar
import json
import os
import sqlite3
import time
import uuid

from cloud_fixtures import cloud, signed_in  # noqa: F401  (fixtures)
from vault_fixtures import (MNEMONIC_WORDS, PASSPHRASE, SCOPE, connect, oracle, plant_meta, unlock_cheap_vault,
                            weak_block)

WORDS = " ".join(MNEMONIC_WORDS[500:512])


def stage(con, item_id, vault_id=None):
    con.execute("INSERT INTO vault_incoming (item_id, source, data, vault_id, updated_at, received_at) "
                "VALUES (?, 'pull', '{}', ?, 1, 1)", (item_id, vault_id))


def test_pending_count_counts_staged_item_groups(host):
    host.call("vault_status")
    assert host.call("vault_sync_pending_count") == 0
    with connect(host) as con:
        stage(con, "__meta__")
    assert host.call("vault_sync_pending_count") == 0
    with connect(host) as con:
        for item_id in ("b", "a", "b", "c"):
            stage(con, item_id)
    assert host.call("vault_sync_pending_count") == 3  # no vault, locked: counted all the same


def vault_outbox(host):
    with connect(host) as con:
        return [tuple(r) for r in con.execute(
            "SELECT entity_id, op, fields, base_version FROM outbox WHERE entity_type = 'vault_records' ORDER BY seq")]


def test_delete_everywhere_queues_the_deletion_of_a_gone_item(host):
    host.call("vault_status")
    for confirm in (True, False):
        assert host.error_of("vault_sync_delete_everywhere", {"id": "x", "confirm": confirm}) == "vault_not_migrated"
    assert host.error_of("vault_sync_delete_everywhere", {"id": "x"}) != "vault_not_migrated"  # argument check

    vault_id, dek = unlock_cheap_vault(host, WORDS, keep_staged=False)
    live = host.call("vault_put_item", {"item": {"type": "note", "name": "live", "data": {}}})
    gone = host.call("vault_put_item", {"item": {"type": "note", "name": "gone", "data": {}}})
    host.call("vault_delete_item", {"id": gone["id"]})
    with connect(host) as con:
        con.execute("DELETE FROM outbox")
    assert host.error_of("vault_sync_delete_everywhere", {"id": gone["id"], "confirm": False}) == \
        "confirmation_required"
    assert host.error_of("vault_sync_delete_everywhere", {"id": live["id"], "confirm": True}) == "item_still_live"
    assert vault_outbox(host) == []
    before = int(time.time() * 1000)
    assert host.call("vault_sync_delete_everywhere", {"id": gone["id"], "confirm": True}) is None
    assert host.call("vault_sync_delete_everywhere", {"id": "never-here", "confirm": True}) is None
    after = int(time.time() * 1000)
    # Each deletion goes out sealed with the time it was asked for, then as
    # the delete itself.
    queued = vault_outbox(host)
    assert [(r[0], r[1], r[3]) for r in queued] == [(gone["id"], "upsert", None), (gone["id"], "delete", None),
                                                    ("never-here", "upsert", None), ("never-here", "delete", None)]
    for entity_id, op, fields, _ in queued:
        if op == "delete":
            assert fields == "null"
            continue
        payload = json.loads(json.loads(fields)["set"]["payload"])
        assert payload["v"] == 1 and payload["deleted"] is True
        aad = oracle.aad_join(vault_id.encode(), entity_id.encode()) + oracle.SEP + b"deleted"
        assert json.loads(oracle.open_sealed(dek, aad, payload["n"], payload["c"])) == {"deleted": True}
        sealed = json.loads(oracle.open_sealed(dek, aad + oracle.SEP + b"meta", payload["mn"], payload["mc"]))
        at = calendar.timegm(time.strptime(sealed["updatedAt"][:19], "%Y-%m-%dT%H:%M:%S")) * 1000 + \
            int(sealed["updatedAt"][20:23])
        assert sealed["deleted"] is True and before <= at <= after
    host.call("vault_lock")  # the session lock is not needed to be open; the deletion then goes out unsealed
    assert host.call("vault_sync_delete_everywhere", {"id": "other", "confirm": True}) is None
    assert vault_outbox(host)[len(queued):] == [("other", "delete", "null", None)]


def test_forget_cloud_on_a_local_vault_clears_the_sync_bookkeeping(host):
    vault_id, _ = unlock_cheap_vault(host, WORDS, keep_staged=False)
    item = host.call("vault_put_item", {"item": {"type": "note", "name": "n", "data": {}}})
    with connect(host) as con:
        con.execute("UPDATE vault_items SET server_seq = 5")
        con.execute("UPDATE vault_meta SET server_seq = 6")
        con.execute("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES (?, 'cloud', '9')", (SCOPE,))
        con.execute("INSERT INTO vault_device (key, value) VALUES ('last_synced_at', '1')")
        stage(con, "staged")
    assert host.call("vault_sync_forget_cloud") is None
    with connect(host) as con:
        assert con.execute("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records'").fetchone()[0] == 0
        assert [tuple(r) for r in con.execute("SELECT id, workspace_id, server_seq FROM vault_items")] == \
            [(item["id"], SCOPE, None)]
        assert [tuple(r) for r in con.execute("SELECT vault_id, server_seq FROM vault_meta")] == [(vault_id, None)]
        assert con.execute("SELECT COUNT(*) FROM sync_state").fetchone()[0] == 0
        assert con.execute("SELECT COUNT(*) FROM vault_device WHERE key = 'last_synced_at'").fetchone()[0] == 0
        assert con.execute("SELECT COUNT(*) FROM vault_incoming").fetchone()[0] == 1
    assert host.call("vault_status")["unlocked"] is True


def test_forget_cloud_stops_the_old_scopes_task(signed_in, cloud):  # noqa: F811
    host, db = signed_in
    host.call("vault_status")
    vault_id = str(uuid.uuid4())
    with sqlite3.connect(db, timeout=10) as con:
        con.execute("INSERT INTO vault_device (key, value) VALUES ('scope_id', 'vault:u1')")
        con.execute("INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, updated_at) "
                    "VALUES ('vault:u1', ?, 2, ?, 1)",
                    (vault_id, json.dumps(weak_block(vault_id, os.urandom(32), PASSPHRASE, WORDS))))
    host.call("sync_register_vault", {"scopeId": "vault:u1"})
    host.wait_event("sync:status", lambda p: p["workspaceId"] == "vault:u1" and p["state"] == "idle", timeout=60)
    assert host.call("sync_pull_now", {"workspaceId": "vault:u1"}) is None

    assert host.call("vault_sync_forget_cloud") is None
    assert host.error_of("sync_pull_now", {"workspaceId": "vault:u1"})  # no task left to pull the cloud back
    s = host.call("vault_sync_status")
    assert (s["scopeId"], s["enrolled"], s["vaultId"]) == ("vault:local", False, vault_id)


def test_reconcile_requeues_what_never_reached_the_cloud(host):
    host.call("vault_status")
    assert host.error_of("vault_sync_reconcile") == "vault_locked"
    vault_id, _ = unlock_cheap_vault(host, WORDS, keep_staged=False)
    items = [host.call("vault_put_item", {"item": {"type": "note", "name": f"n{i}", "data": {}}}) for i in range(3)]
    off = host.call("vault_put_item", {"item": {"type": "note", "name": "off", "sync": "off", "data": {}}})
    host.call("vault_delete_item", {"id": items[2]["id"]})
    with connect(host) as con:
        con.execute("DELETE FROM outbox")
        con.execute("UPDATE vault_items SET server_seq = 3 WHERE id = ?", (items[1]["id"],))
        # An acknowledged tombstone older than a year goes; a recent one stays.
        con.execute("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, updated_at, "
                    "deleted, server_seq) VALUES ('old', ?, ?, 'note', 'n', 'c', 1, 1, 4)", (SCOPE, vault_id))
        con.execute("UPDATE vault_items SET server_seq = 5 WHERE id = ?", (items[2]["id"],))
    report = host.call("vault_sync_reconcile")
    assert report == {"repaired": 1, "tombstoned": 0, "orphans": 0, "swept": 1, "republished": 1}
    assert [(r[0], r[1]) for r in vault_outbox(host)] == [("__meta__", "upsert"), (items[0]["id"], "upsert")]
    assert off["id"] not in [r[0] for r in vault_outbox(host)]
    with connect(host) as con:
        assert con.execute("SELECT value FROM vault_device WHERE key = 'last_reconcile_at'").fetchone()[0].isdigit()
    # Nothing left to repair.
    assert host.call("vault_sync_reconcile") == {"repaired": 0, "tombstoned": 0, "orphans": 0, "swept": 0,
                                                 "republished": 0}

    with connect(host) as con:
        con.execute("UPDATE vault_meta SET workspace_id = 'vault:elsewhere'")
    assert host.error_of("vault_sync_reconcile") == "vault_not_migrated"


def test_every_unlock_reconciles_a_protected_vault(host):
    unlock_cheap_vault(host, WORDS, keep_staged=False)
    item = host.call("vault_put_item", {"item": {"type": "note", "name": "n", "data": {}}})
    with connect(host) as con:
        con.execute("DELETE FROM outbox")  # as if the queue had been lost
    host.call("vault_lock")
    assert host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)["unlocked"] is True
    assert sorted((r[0], r[1]) for r in vault_outbox(host)) == sorted([("__meta__", "upsert"), (item["id"], "upsert")])
    with connect(host) as con:
        assert con.execute("SELECT COUNT(*) FROM vault_device WHERE key = 'last_reconcile_at'").fetchone()[0] == 1
