"""Applying vault records other devices wrote, through zolvet-host: rows
staged as the sync pull stages them, sealed by the Python oracle as another
device would, drained on demand, after an unlock, and by the sync engine
against the fake cloud."""
import json
import os
import sqlite3
import uuid

from cloud_fixtures import cloud, signed_in  # noqa: F401  (fixtures)
from vault_fixtures import MNEMONIC_WORDS, PASSPHRASE, SCOPE, connect, oracle, unlock_cheap_vault, weak_block

WORDS = " ".join(MNEMONIC_WORDS[600:612])
ZERO = {"adopted": 0, "merged": 0, "tombstoned": 0, "skipped": 0}


def item_payload(dek, vault_id, item_id, data, meta=None):
    meta = meta or {"type": "note", "name": item_id}
    d = oracle.seal(dek, os.urandom(12), oracle.item_aad(vault_id, item_id), data)
    m = oracle.seal(dek, os.urandom(12), oracle.item_meta_aad(vault_id, item_id), meta)
    return json.dumps({"v": 1, "n": d["n"], "c": d["c"], "mn": m["n"], "mc": m["c"]})


def meta_payload(dek, vault_id, block, settings):
    s = oracle.seal(dek, os.urandom(12), oracle.settings_aad(vault_id, block), settings)
    return json.dumps({"v": 1, "kdf": block, "sn": s["n"], "sc": s["c"]})


def stage(con, item_id, data, vault_id=None, deleted=False, version=None, server_seq=None, updated_at=1):
    con.execute("INSERT INTO vault_incoming (item_id, source, deleted, data, vault_id, version, server_seq, "
                "updated_at, received_at) VALUES (?, 'pull', ?, ?, ?, ?, ?, ?, 1)",
                (item_id, int(deleted), data, vault_id, version, server_seq, updated_at))


def opened(con, dek, vault_id, item_id):
    n, c = con.execute("SELECT nonce, data FROM vault_items WHERE id = ?", (item_id,)).fetchone()
    return json.loads(oracle.open_sealed(dek, oracle.item_aad(vault_id, item_id), n, c))


def test_drain_adopts_merges_tombstones_and_keeps_what_it_cannot_apply(host):
    assert host.call("vault_sync_drain") == ZERO
    vault_id, dek = unlock_cheap_vault(host, WORDS, keep_staged=False)
    local = host.call("vault_put_item", {"item": {"type": "note", "name": "mine", "data": {"a": 1, "b": 1}}})
    doomed = host.call("vault_put_item", {"item": {"type": "note", "name": "doomed", "data": {}}})
    with connect(host) as con:
        con.execute("DELETE FROM outbox")
        stage(con, "new", item_payload(dek, vault_id, "new", {"u": "x"}, {"type": "password", "name": "Site",
                                                                           "rev": 3}), vault_id, version=3,
              server_seq=30)
        stage(con, local["id"], item_payload(dek, vault_id, local["id"], {"a": 2},
                                             {"type": "note", "updatedAt": "2099-01-01T00:00:00Z"}))
        # Deleted elsewhere after the local edit: a deletion is ordered by its time.
        stage(con, doomed["id"], "{}", deleted=True, version=5, server_seq=50, updated_at=4102444800000)
        stage(con, "elsewhere", item_payload(dek, vault_id, "elsewhere", {}), "another-vault")
    assert host.call("vault_sync_pending_count") == 4

    assert host.call("vault_sync_drain") == {"adopted": 1, "merged": 1, "tombstoned": 1, "skipped": 1}
    assert host.call("vault_sync_pending_count") == 1
    # The command answers with the report only.
    assert [e for e in host.events("vault:changed") if e["payload"].get("op") == "sync"] == []
    with connect(host) as con:
        assert [tuple(r) for r in con.execute(
            "SELECT item_type, name, version, server_seq FROM vault_items WHERE id = 'new'")] == \
            [("password", "Site", 3, 30)]
        assert opened(con, dek, vault_id, local["id"]) == {"a": 2, "b": 1}
        assert [tuple(r) for r in con.execute(
            "SELECT deleted, version, server_seq FROM vault_items WHERE id = ?", (doomed["id"],))] == [(1, 5, 50)]
        # Only the merge made data the cloud lacks.
        assert [tuple(r) for r in con.execute(
            "SELECT entity_id, op FROM outbox WHERE entity_type = 'vault_records'")] == [(local["id"], "upsert")]
    assert host.call("vault_get_item", {"id": "new"})["data"] == {"u": "x"}


def test_a_locked_vault_keeps_everything_staged_until_the_unlock_drains_it(host):
    vault_id, dek = unlock_cheap_vault(host, WORDS, keep_staged=False)
    with connect(host) as con:
        block = json.loads(con.execute("SELECT kdf FROM vault_meta").fetchone()[0])
    host.call("vault_lock")
    with connect(host) as con:
        for item_id in ("one", "two", "three"):
            stage(con, item_id, item_payload(dek, vault_id, item_id, {"k": item_id}))
        stage(con, "__meta__", meta_payload(dek, vault_id, block, {"syncDefault": "off", "passkeysEnabled": False,
                                                                  "passkeyApproval": "browser",
                                                                  "bridgeEnabled": True}),
              version=4, server_seq=40, updated_at=4102444800000)
    assert host.call("vault_sync_pending_count") == 3
    assert host.call("vault_sync_drain") == {**ZERO, "skipped": 4}
    assert host.call("vault_sync_pending_count") == 3

    assert host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)["unlocked"] is True
    assert host.call("vault_sync_pending_count") == 0
    with connect(host) as con:
        assert con.execute("SELECT COUNT(*) FROM vault_incoming").fetchone()[0] == 0
        assert opened(con, dek, vault_id, "two") == {"k": "two"}
        assert tuple(con.execute("SELECT sync_default, passkeys_enabled, passkey_approval, bridge_enabled, "
                                 "version_ctr, server_seq FROM vault_meta").fetchone()) == \
            ("off", 0, "browser", 0, 4, 40)


def test_a_remote_meta_tombstone_never_removes_the_vault(host):
    unlock_cheap_vault(host, WORDS, keep_staged=False)
    with connect(host) as con:
        before = tuple(con.execute("SELECT vault_id, kdf, sync_default FROM vault_meta").fetchone())
        stage(con, "__meta__", "{}", deleted=True, version=9, server_seq=90)
    assert host.call("vault_sync_drain") == ZERO
    with connect(host) as con:
        assert tuple(con.execute("SELECT vault_id, kdf, sync_default FROM vault_meta").fetchone()) == before
        assert tuple(con.execute("SELECT version_ctr, server_seq FROM vault_meta").fetchone()) == (9, 90)
        assert con.execute("SELECT COUNT(*) FROM vault_incoming").fetchone()[0] == 0
    assert host.call("vault_status")["unlocked"] is True


# ---- against the fake cloud -------------------------------------------------


def test_a_pulled_record_lands_with_one_change_event(signed_in, cloud):  # noqa: F811
    host, db = signed_in
    host.call("vault_status")
    vault_id, dek = str(uuid.uuid4()), os.urandom(32)
    block = weak_block(vault_id, dek, PASSPHRASE, WORDS)
    with sqlite3.connect(db, timeout=10) as con:
        con.execute("INSERT INTO vault_device (key, value) VALUES ('scope_id', 'vault:u1')")
        con.execute("INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, sync_default, passkeys_enabled, "
                    "settings_extra, updated_at, server_seq) VALUES ('vault:u1', ?, 2, ?, 'on', 1, '{}', 1, 0)",
                    (vault_id, json.dumps(block)))  # acknowledged: the unlock queues no meta record
    assert host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)["unlocked"] is True
    cloud.seed("vault", "u1", "vault_records", "from-phone",
               fields={"set": {"payload": item_payload(dek, vault_id, "from-phone", {"p": 1}), "vault_id": vault_id},
                       "unset": []})
    cloud.seed("vault", "u1", "vault_records", "newer-build",
               fields={"set": {"payload": json.dumps({"v": 3}), "vault_id": vault_id}, "unset": []})

    host.call("sync_register_vault", {"scopeId": "vault:u1"})
    host.wait_event("vault:changed", lambda p: p == {"op": "sync"}, timeout=60)
    assert host.wait_event("vault:update-required", timeout=60)["payload"] == {"required": True}
    host.wait_event("sync:status", lambda p: p["workspaceId"] == "vault:u1" and p["state"] == "idle", timeout=60)
    assert host.call("vault_get_item", {"id": "from-phone"})["data"] == {"p": 1}
    with sqlite3.connect(db, timeout=10) as con:
        assert con.execute("SELECT server_seq FROM vault_items WHERE id = 'from-phone'").fetchone()[0] == 1
        staged = [r[0] for r in con.execute("SELECT item_id FROM vault_incoming")]
        assert "newer-build" in staged and "from-phone" not in staged
    assert host.events("vault:update-required") == []  # sent on the change only, not per pass

    # The record goes; the next cycle clears the latch once.
    with sqlite3.connect(db, timeout=10) as con:
        con.execute("DELETE FROM vault_incoming")
    cloud.seed("vault", "u1", "vault_records", "second",
               fields={"set": {"payload": item_payload(dek, vault_id, "second", {}), "vault_id": vault_id},
                       "unset": []})
    assert host.call("sync_pull_now", {"workspaceId": "vault:u1"}) is None
    assert host.wait_event("vault:update-required", timeout=60)["payload"] == {"required": False}
    host.wait_event("vault:changed", lambda p: p == {"op": "sync"}, timeout=60)
