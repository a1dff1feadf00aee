"""The vault's sync bookkeeping through zolvet-host: vault_sync_status and
vault_sync_migrate in each state of the vault, what a save queues (folded
edits, records over the cloud's cap), and, against the fake cloud, the push
gate that holds back data of a newer build and the re-key push block."""
import json
import os
import sqlite3
import time
import uuid

import pytest

from cloud_fixtures import cloud, signed_in  # noqa: F401  (fixtures)
from vault_fixtures import MNEMONIC_WORDS, PASSPHRASE, SCOPE, connect, plant_meta, unlock_cheap_vault, weak_block

WORDS = " ".join(MNEMONIC_WORDS[400:412])
MIGRATE = {"state": "already", "items": 0, "tombstones": 0, "backupPath": None}
NEWER_ITEM = json.dumps({"v": 3, "n": "", "c": "", "mn": "", "mc": ""})
NEWER_META = json.dumps({"v": 2, "kdf": None, "sn": "", "sc": ""})


def status(host):
    return host.call("vault_sync_status")


def wait_until(check, what, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.05)


def put(host, **item):
    return host.call("vault_put_item", {"item": item})


def test_status_and_migrate_in_each_state(host):
    host.call("vault_status")
    s = status(host)
    assert list(s) == ["eligible", "ineligibleReason", "migrated", "enrolled", "scopeId", "vaultId", "mirrorRows",
                       "staged", "stagedOldestAgeMs", "pending", "pullCursor", "oversizeItems", "lastError",
                       "lastSyncedAt", "keyEpoch", "passphraseSetAt", "updateRequired", "rekey", "rekeyPush"]
    assert (s["eligible"], s["ineligibleReason"], s["scopeId"], s["vaultId"], s["keyEpoch"]) == \
        (False, "vault_absent", "vault:local", None, None)
    assert host.call("vault_sync_migrate") == MIGRATE

    plant_meta(host, str(uuid.uuid4()), None)
    assert status(host)["ineligibleReason"] == "vault_not_protected"
    assert host.call("vault_sync_migrate") == MIGRATE
    with connect(host) as con:
        con.execute("DELETE FROM vault_meta")

    vault_id, _ = unlock_cheap_vault(host, WORDS, keep_staged=False)
    s = status(host)
    assert (s["eligible"], s["ineligibleReason"], s["vaultId"], s["keyEpoch"], s["passphraseSetAt"]) == \
        (True, None, vault_id, 1, "2026-12-17T10:00:00Z")
    assert (s["enrolled"], s["updateRequired"], s["rekey"], s["rekeyPush"]) == (False, False, None, None)

    host.call("vault_lock")
    assert status(host)["ineligibleReason"] == "vault_locked"
    assert host.call("vault_sync_migrate") == MIGRATE

    # Enrolled, as enrolment leaves the rows, with what the engine records.
    with connect(host) as con:
        con.execute("INSERT INTO vault_device (key, value) VALUES ('scope_id', 'vault:u1'), "
                    "('migrated_from', ?), ('last_synced_at', '+1700000000000'), "
                    "('last_transport_error', 'offline')", (vault_id,))
        con.execute("UPDATE vault_meta SET workspace_id = 'vault:u1'")
        con.execute("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ('vault:u1', 'cloud', '+7')")
        con.execute("INSERT INTO vault_incoming (item_id, source, data, updated_at, received_at) "
                    "VALUES ('x', 'pull', ?, 1, 1)", (NEWER_ITEM,))
    s = status(host)
    assert (s["enrolled"], s["migrated"], s["scopeId"], s["pullCursor"], s["lastSyncedAt"], s["lastError"]) == \
        (True, True, "vault:u1", 7, 1700000000000, "offline")
    assert (s["staged"], s["updateRequired"], s["ineligibleReason"]) == (1, True, "vault_locked")
    assert s["stagedOldestAgeMs"] > 0
    assert host.call("vault_sync_migrate") == MIGRATE


def vault_rows(host, item_id):
    with connect(host) as con:
        return [dict(r) for r in con.execute(
            "SELECT op, base_version FROM outbox WHERE entity_type = 'vault_records' AND entity_id = ? ORDER BY seq",
            (item_id,))]


def test_saves_fold_and_records_over_the_cap_wait_on_the_device(host):
    unlock_cheap_vault(host, WORDS, keep_staged=False)
    with connect(host) as con:
        con.execute("DELETE FROM outbox")
    first = put(host, type="note", name="n", data={"a": 1})
    put(host, id=first["id"], type="note", name="n", data={"a": 2})
    assert vault_rows(host, first["id"]) == [{"op": "upsert", "base_version": None}]
    assert status(host)["pending"] == 1

    # The largest item a save accepts seals to about 88.5 KB, under the
    # cloud's cap, so the list of records too large to send is planted as
    # a record refused earlier would have left it.
    big = put(host, type="note", name="big", data={"k": "x" * 65528})
    assert vault_rows(host, big["id"]) == [{"op": "upsert", "base_version": None}]
    with connect(host) as con:
        con.execute("INSERT INTO vault_device (key, value) VALUES ('oversize_items', ?), "
                    "('last_transport_error', 'offline')", (json.dumps({big["id"]: 90001, "gone": 95000}),))
    s = status(host)
    assert s["oversizeItems"] == [{"id": big["id"], "bytes": 90001}, {"id": "gone", "bytes": 95000}]
    assert s["lastError"] == f"{big['id']} is 90001 bytes, over the 90000-byte limit \u2014 it is NOT syncing"

    put(host, id=big["id"], type="note", name="big", data={"k": "small"})
    s = status(host)
    assert (s["oversizeItems"], s["lastError"], s["pending"]) == ([{"id": "gone", "bytes": 95000}],
                                                                  f"gone is 95000 bytes, over the 90000-byte limit "
                                                                  f"\u2014 it is NOT syncing", 2)
    assert vault_rows(host, big["id"]) == [{"op": "upsert", "base_version": None}]


# ---- against the fake cloud -------------------------------------------------


def synced_vault(host, db):
    """An enrolled, unlocked vault in u1's database; its outbox emptied."""
    host.call("vault_status")
    vault_id = str(uuid.uuid4())
    block = weak_block(vault_id, os.urandom(32), PASSPHRASE, WORDS)
    with sqlite3.connect(db, timeout=10) as con:
        con.execute("INSERT INTO vault_device (key, value) VALUES ('scope_id', 'vault:u1')")
        con.execute(
            "INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, sync_default, passkeys_enabled, "
            "settings_extra, updated_at) VALUES ('vault:u1', ?, 2, ?, 'on', 1, '{}', 1)", (vault_id, json.dumps(block)))
        # A staged record of this build keeps the unlock from re-writing the key block.
        con.execute("INSERT INTO vault_incoming (item_id, source, data, updated_at, received_at) "
                    "VALUES ('__meta__', 'pull', '{}', 1, 1)")
    assert host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)["unlocked"] is True
    with sqlite3.connect(db, timeout=10) as con:
        con.execute("DELETE FROM outbox")
    return vault_id


def cloud_ids(cloud):
    return {key[1] for key in cloud.scope("vault", "u1").records}


def stage(db, item_id, data, vault_id):
    with sqlite3.connect(db, timeout=10) as con:
        return con.execute("INSERT INTO vault_incoming (item_id, source, data, vault_id, updated_at, received_at) "
                           "VALUES (?, 'pull', ?, ?, 1, 1)", (item_id, data, vault_id)).lastrowid


def unstage(db, seq):
    with sqlite3.connect(db, timeout=10) as con:
        con.execute("DELETE FROM vault_incoming WHERE seq = ?", (seq,))


def idle_with(host, pending):
    host.wait_event("sync:status", lambda p: p["workspaceId"] == "vault:u1" and p["state"] == "idle"
                    and p["pending"] == pending, timeout=60)


def test_items_of_a_newer_build_are_held_back_until_they_are_gone(signed_in, cloud):  # noqa: F811
    host, db = signed_in
    vault_id = synced_vault(host, db)
    held = put(host, type="note", name="held", data={})
    free = put(host, type="note", name="free", data={})
    seq = stage(db, held["id"], NEWER_ITEM, vault_id)
    host.call("sync_register_vault", {"scopeId": "vault:u1"})
    idle_with(host, 1)
    assert cloud_ids(cloud) == {free["id"]}
    assert [r["op"] for r in vault_rows_in(db, held["id"])] == ["upsert"]

    unstage(db, seq)
    later = put(host, type="note", name="later", data={})  # its save wakes the scope
    idle_with(host, 0)
    assert cloud_ids(cloud) == {free["id"], held["id"], later["id"]}

    # A newer build's meta record stops every push.
    meta_seq = stage(db, "__meta__", NEWER_META, vault_id)
    blocked = put(host, type="note", name="blocked", data={})
    idle_with(host, 1)
    assert blocked["id"] not in cloud_ids(cloud)
    assert status(host)["updateRequired"] is True
    unstage(db, meta_seq)
    put(host, id=blocked["id"], type="note", name="blocked", data={"x": 1})
    idle_with(host, 0)
    assert blocked["id"] in cloud_ids(cloud)


def vault_rows_in(db, item_id):
    with sqlite3.connect(db, timeout=10) as con:
        con.row_factory = sqlite3.Row
        return [dict(r) for r in con.execute(
            "SELECT op FROM outbox WHERE entity_type = 'vault_records' AND entity_id = ?", (item_id,))]


def test_a_push_refused_for_a_rekey_is_remembered_until_one_is_accepted(signed_in, cloud):  # noqa: F811
    host, db = signed_in
    vault_id = synced_vault(host, db)
    fields = json.dumps({"set": {"payload": "{}", "vault_id": vault_id}, "unset": []})
    with sqlite3.connect(db, timeout=10) as con:
        con.execute("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
                    "VALUES ('vault:u1', 'vault_records', '__meta__', 'upsert', ?, 1)", (fields,))
    cloud.add_fault(method="POST", path="/sync/vault/push", status=409,
                    body=json.dumps({"error": "vault_rekeyed: recent_auth_required"}), count=1)
    host.call("sync_register_vault", {"scopeId": "vault:u1"})
    host.wait_event("sync:status", lambda p: p["workspaceId"] == "vault:u1" and p["lastError"], timeout=60)
    assert status(host)["rekeyPush"] == "reauth"

    put(host, type="note", name="n", data={})  # wakes the scope; this push is accepted
    idle_with(host, 0)
    s = status(host)
    assert (s["rekeyPush"], s["pending"]) == (None, 0)
    with sqlite3.connect(db, timeout=10) as con:
        assert con.execute("SELECT COUNT(*) FROM vault_device WHERE key = 'rekey_push_blocked'").fetchone()[0] == 0
