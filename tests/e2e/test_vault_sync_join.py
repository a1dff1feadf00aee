"""Joining the account's cloud vault, through zolvet-host against the fake
cloud: two profiles are two devices of one account. One enrols its vault
and pushes it; the other probes, opens the cloud's key block with the
master password, enrols and receives the items; the refusals of enrolment
and of the cold start; disenrolment, re-enrolment and enrolment under
another user id."""
import base64
import json
import os
import sqlite3
import time
import uuid

import pytest

from cloud_fixtures import cloud  # noqa: F401  (fixture)
from vault_fixtures import MNEMONIC_WORDS, PASSPHRASE, bootstrap, oracle, weak_block

WORDS = " ".join(MNEMONIC_WORDS[900:912])
SYNCED = "vault:u1"


class Device:
    def __init__(self, host, home, user="u1"):
        self.host = host
        self.db = home / "data" / "com.zolvet.app" / "users" / user / "zolvet.db"

    def sql(self, statement, args=()):
        with sqlite3.connect(self.db, timeout=10) as con:
            return con.execute(statement, args).fetchall()

    def one(self, statement, args=()):
        rows = self.sql(statement, args)
        return rows[0][0] if rows else None


@pytest.fixture
def devices(start_host, tmp_path, cloud):  # noqa: F811
    """Signs a new profile in to u1 as a device with its own client id."""
    def sign_in(name, token="tok"):
        home = tmp_path / name
        home.mkdir()
        h = start_host(home=home)
        h.call("sync_set_auth", {"token": token, "baseUrl": cloud.base_url, "clientId": name, "userId": "u1"})
        h.wait_event("sync:db-switched")
        return Device(h, home)
    return sign_in


def wait_until(check, what, timeout=120, nudge=None):
    """Waits for `check`; `nudge` (when given) asks for another sync cycle
    now and then, for a condition that a later cycle brings about."""
    deadline = time.monotonic() + timeout
    nudged = time.monotonic()
    while not check():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        if nudge and time.monotonic() - nudged > 1:
            nudge()
            nudged = time.monotonic()
        time.sleep(0.05)


def cloud_records(cloud):  # noqa: F811
    with cloud.lock:
        scope = cloud.scopes.get(("vault", "u1"))
        return {} if scope is None else {k[1]: dict(r) for k, r in scope.records.items()}


def set_meta(cloud, answer):  # noqa: F811
    cloud.scope("vault", "u1").meta = answer


def plant_cheap_vault(device, vault_id=None, dek=None, scope="vault:local", items=()):
    """A protected vault with cheap wraps that opens with PASSPHRASE and the
    marker that it was made here; gives (vault_id, dek)."""
    device.host.call("vault_status")
    vault_id = vault_id or str(uuid.uuid4())
    dek = dek or os.urandom(32)
    block = weak_block(vault_id, dek, PASSPHRASE, WORDS)
    with sqlite3.connect(device.db, timeout=10) as con:
        con.execute("INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, sync_default, passkeys_enabled, "
                    "settings_extra, updated_at) VALUES (?, ?, 2, ?, 'on', 1, '{}', 1)",
                    (scope, vault_id, json.dumps(block)))
        con.execute("INSERT INTO vault_device (key, value) VALUES ('migrated_from', ?)", (vault_id,))
        for item_id in items:
            sealed = oracle.seal(dek, os.urandom(12), oracle.item_aad(vault_id, item_id), {"x": item_id})
            con.execute("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, nonce, "
                        "data, updated_at) VALUES (?, ?, ?, 'note', 'n', 'now', ?, ?, 1)",
                        (item_id, scope, vault_id, sealed["n"], sealed["c"]))
    return vault_id, dek


def lock_during_meta_fetch(device, cloud, cmd, args):  # noqa: F811
    """Sends `cmd`, locks the vault while its meta request is held at the
    cloud, and answers the command's error."""
    cloud.clear_log()
    cloud.add_fault(method="GET", path="/sync/vault/meta", delay_ms=2000)
    call = device.host.send(cmd, args)
    wait_until(lambda: any(r["path"] == "/sync/vault/meta" for r in cloud.logged()), "the meta request")
    device.host.call("vault_lock")
    msg = device.host.answer(call, timeout=120)
    return msg.get("err")


def meta_payload(dek, vault_id, block, settings=None):
    s = oracle.seal(dek, os.urandom(12), oracle.settings_aad(vault_id, block), settings or {"syncDefault": "on"})
    return json.dumps({"v": 1, "kdf": block, "sn": s["n"], "sc": s["c"]})


def test_two_devices_share_one_vault(devices, cloud):  # noqa: F811
    a = devices("dev-a")
    bootstrap(a.host)
    assert a.host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=120)["unlocked"] is True
    note = a.host.call("vault_put_item", {"item": {"type": "note", "name": "shared", "data": {"text": "hello"}}})
    a.host.call("vault_put_item", {"item": {"type": "note", "name": "mine", "sync": "off", "data": {}}})
    vault_id = a.one("SELECT vault_id FROM vault_meta")

    # Before A enrols the account holds no vault: B has nothing to join.
    b = devices("dev-b")
    assert b.host.call("vault_cold_start_probe") == {"decision": "not_found", "vaultId": None}
    assert b.host.error_of("vault_cold_start_unlock", {"secret": PASSPHRASE}) == "vault_meta_missing"

    assert a.host.call("vault_sync_enroll", {"userId": "u1"}) == \
        {"scopeId": SYNCED, "vaultId": vault_id, "adoptedRemoteVaultId": False}
    assert a.one("SELECT value FROM vault_device WHERE key = 'scope_id'") == SYNCED
    assert int(a.one("SELECT value FROM vault_device WHERE key = 'enrolled_at'")) > 0
    assert a.sql("SELECT DISTINCT workspace_id FROM vault_items") == [(SYNCED,)]
    queued = {r[0] for r in a.sql("SELECT entity_id FROM outbox WHERE entity_type = 'vault_records'")}
    assert queued == {"__meta__", note["id"]}  # the item that does not sync stays home
    a.host.call("sync_register_vault", {"scopeId": SYNCED})
    wait_until(lambda: {"__meta__", note["id"]} <= set(cloud_records(cloud)), "A's push")

    # B joins: the cloud's key block opens with the master password.
    assert b.host.call("vault_cold_start_probe") == {"decision": "found", "vaultId": vault_id}
    assert b.host.error_of("vault_cold_start_unlock", {"secret": "not the password"}, timeout=120) == \
        "bad_passphrase"
    assert b.host.call("vault_status")["unlocked"] is False
    status = b.host.call("vault_cold_start_unlock", {"secret": PASSPHRASE}, timeout=120)
    assert status == {"initialized": True, "unlocked": True, "itemCount": 0, "protected": True}
    assert b.one("SELECT value FROM vault_device WHERE key = 'migrated_from'") == vault_id
    assert b.host.call("vault_cold_start_probe") == {"decision": "not_found", "vaultId": None}
    # The device holds this very vault now: the cold start writes nothing and
    # leaves a locked vault locked.
    b.host.call("vault_lock")
    assert b.host.call("vault_cold_start_unlock", {"secret": PASSPHRASE}, timeout=120) == \
        {"initialized": True, "unlocked": False, "itemCount": 0, "protected": True}
    assert b.host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=120)["unlocked"] is True

    assert b.host.call("vault_sync_enroll", {"userId": "u1"})["vaultId"] == vault_id
    b.host.call("sync_register_vault", {"scopeId": SYNCED})
    wait_until(lambda: b.one("SELECT COUNT(*) FROM vault_items WHERE id = ?", (note["id"],)) == 1, "B's pull")
    assert b.host.call("vault_get_item", {"id": note["id"]})["data"] == {"text": "hello"}

    # Leaving the account scope, by another user id or by disenrolling, stops
    # its sync task: it would pull u1's vault back into the moved one.
    not_registered = "workspace not registered with the sync engine"
    assert b.host.call("vault_sync_enroll", {"userId": "u2"})["scopeId"] == "vault:u2"
    assert b.host.error_of("sync_pull_now", {"workspaceId": SYNCED}) == not_registered
    assert a.host.call("vault_sync_disenroll") is None
    assert a.host.error_of("sync_pull_now", {"workspaceId": SYNCED}) == not_registered
    assert a.sql("SELECT DISTINCT workspace_id FROM vault_items") == [("vault:local",)]


def test_enrolment_refusals_in_order(devices, cloud, host):  # noqa: F811
    # Signed out: the vault checks come first, then "offline".
    assert host.error_of("vault_sync_enroll", {"userId": " \u3000\t"}) == "invalid_input"
    assert host.error_of("vault_sync_enroll", {"userId": "u1"}) == "vault_locked"  # locked, no vault at all
    assert host.error_of("vault_sync_enroll", {}).startswith("invalid args")
    bootstrap(host)
    assert host.error_of("vault_sync_enroll", {"userId": "u1"}) == "vault_locked"
    assert host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=120)["unlocked"] is True
    assert host.error_of("vault_sync_enroll", {"userId": "u1"}) == "offline"
    with sqlite3.connect(host.data_dir / "users" / "_local" / "zolvet.db", timeout=10) as con:
        assert con.execute("SELECT COUNT(*) FROM vault_device WHERE key = 'scope_id'").fetchone()[0] == 0
        con.execute("DELETE FROM vault_device WHERE key = 'migrated_from'")
    assert host.error_of("vault_sync_enroll", {"userId": "u1"}) == "vault_not_migrated"
    host.call("vault_lock")
    assert host.error_of("vault_sync_enroll", {"userId": "u1"}) == "vault_locked"

    d = devices("dev-a")
    vault_id, dek = plant_cheap_vault(d)
    assert d.host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=120)["unlocked"] is True
    other = str(uuid.uuid4())
    newer = json.dumps({"v": 2, "kdf": {}, "sn": "", "sc": ""})
    for answer, error in [
        ({"found": True, "vault_id": other}, "vault_id_conflict"),
        ({"found": True, "vault_id": ""}, "offline"),
        ({"found": True}, "offline"),
        ({"found": True, "vault_id": vault_id, "payload": newer}, "vault_update_required"),
    ]:
        set_meta(cloud, answer)
        assert d.host.error_of("vault_sync_enroll", {"userId": "u1"}) == error, answer
    set_meta(cloud, None)
    cloud.add_fault(method="GET", path="/sync/vault/meta", status=503, body="busy")
    assert d.host.error_of("vault_sync_enroll", {"userId": "u1"}) == "offline"
    cloud.add_fault(method="GET", path="/sync/vault/meta", body="not json")
    assert d.host.error_of("vault_sync_enroll", {"userId": "u1"}) == "offline"
    assert d.sql("SELECT DISTINCT workspace_id FROM vault_meta") == [("vault:local",)]  # nothing was written

    # Locked while the cloud is asked: the generation check refuses.
    assert lock_during_meta_fetch(d, cloud, "vault_sync_enroll", {"userId": "u1"}) == "vault_locked"
    assert d.sql("SELECT DISTINCT workspace_id FROM vault_meta") == [("vault:local",)]
    assert d.host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=120)["unlocked"] is True

    for answer in ({"found": "true", "vault_id": other}, {"found": True, "vault_id": vault_id}):
        set_meta(cloud, answer)
        assert d.host.call("vault_sync_enroll", {"userId": "u1"})["vaultId"] == vault_id
    # A user id with a leading blank keeps it in the scope.
    set_meta(cloud, None)
    assert d.host.call("vault_sync_enroll", {"userId": " u1"})["scopeId"] == "vault: u1"


def test_disenrol_re_enrol_and_another_user_id(devices, cloud):  # noqa: F811
    d = devices("dev-a")
    vault_id, dek = plant_cheap_vault(d, items=("i1", "i2"))
    d.sql("UPDATE vault_items SET sync_mode = 'off' WHERE id = 'i2'")
    assert d.host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=120)["unlocked"] is True
    assert d.host.call("vault_sync_enroll", {"userId": "u1"})["scopeId"] == SYNCED
    first = d.sql("SELECT entity_id FROM outbox WHERE entity_type = 'vault_records' ORDER BY entity_id")
    assert first == [("__meta__",), ("i1",)]
    # Twice under one id: nothing moves, the syncing items are queued again.
    assert d.host.call("vault_sync_enroll", {"userId": "u1"})["scopeId"] == SYNCED
    assert d.sql("SELECT entity_id FROM outbox WHERE entity_type = 'vault_records' ORDER BY entity_id") == first

    d.sql("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES (?, 'cloud', '7')", (SYNCED,))
    d.sql("INSERT INTO vault_device (key, value) VALUES ('last_synced_at', '5')")
    d.host.call("vault_lock")  # disenrolment needs neither an open vault nor a sign-in
    assert d.host.call("vault_sync_disenroll") is None
    assert d.sql("SELECT key FROM vault_device WHERE key IN ('scope_id', 'last_synced_at')") == []
    assert {r[0] for r in d.sql("SELECT workspace_id FROM vault_items UNION SELECT workspace_id FROM vault_meta "
                                "UNION SELECT workspace_id FROM outbox WHERE entity_type = 'vault_records' "
                                "UNION SELECT workspace_id FROM sync_state")} == {"vault:local"}
    assert d.host.call("vault_sync_disenroll") is None  # and again: nothing to do

    assert d.host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=120)["unlocked"] is True
    assert d.host.call("vault_sync_enroll", {"userId": "u1"})["scopeId"] == SYNCED
    assert d.one("SELECT pull_cursor FROM sync_state WHERE workspace_id = ?", (SYNCED,)) == "7"

    # Another user id moves the whole vault and nothing of u1's cloud.
    d.sql("UPDATE vault_items SET server_seq = 3 WHERE workspace_id = ?", (SYNCED,))
    d.sql("INSERT INTO vault_incoming (item_id, source, data, updated_at, received_at) VALUES ('x', 'pull', '{}', 1, 1)")
    result = d.host.call("vault_sync_enroll", {"userId": "u2"})
    assert result == {"scopeId": "vault:u2", "vaultId": vault_id, "adoptedRemoteVaultId": False}
    assert {r[0] for r in d.sql("SELECT workspace_id FROM vault_items UNION SELECT workspace_id FROM vault_meta")} \
        == {"vault:u2"}
    assert d.sql("SELECT COUNT(*) FROM vault_items WHERE server_seq IS NOT NULL") == [(0,)]
    assert d.sql("SELECT COUNT(*) FROM vault_incoming") == [(0,)]
    assert d.sql("SELECT COUNT(*) FROM sync_state WHERE workspace_id = ?", (SYNCED,)) == [(0,)]
    assert d.sql("SELECT workspace_id, entity_id FROM outbox WHERE entity_type = 'vault_records' "
                 "ORDER BY entity_id") == [("vault:u2", "__meta__"), ("vault:u2", "i1")]


def test_cold_start_refusals(devices, cloud, host):  # noqa: F811
    assert host.call("vault_cold_start_probe") == {"decision": "offline", "vaultId": None}
    assert host.error_of("vault_cold_start_unlock", {"secret": PASSPHRASE}) == "offline"

    d = devices("dev-b")
    vault_id, dek = str(uuid.uuid4()), os.urandom(32)
    block = weak_block(vault_id, dek, PASSPHRASE, WORDS)
    good = meta_payload(dek, vault_id, block)

    def answer(payload, **extra):
        return dict({"found": True, "vault_id": vault_id, "payload": payload}, **extra)

    probes = [
        ({"found": False}, "not_found"),
        ({"found": 1, "vault_id": vault_id}, "not_found"),
        (answer(good, vault_id=""), "offline"),
        (answer(json.dumps({"v": 2, "kdf": block, "sn": "", "sc": ""})), "update_required"),
        (answer(json.dumps({"v": 1, "kdf": dict(block, v=3), "sn": "", "sc": ""})), "update_required"),
        (answer(json.dumps({"v": 1, "kdf": dict(block, v=2)})), "found"),
        (answer("not json"), "found"),
    ]
    for reply, decision in probes:
        set_meta(cloud, reply)
        got = d.host.call("vault_cold_start_probe")
        assert got == {"decision": decision, "vaultId": vault_id if decision == "found" else None}, reply
    set_meta(cloud, answer(good, vault_id=""))
    d.host.call("vault_cold_start_probe")

    sealed = json.loads(good)
    tampered = dict(sealed, sc=oracle.seal(os.urandom(32), os.urandom(12), b"x", {})["c"])
    unlocks = [
        ({"found": False}, "vault_meta_missing"),
        ({"found": True, "vault_id": vault_id}, "vault_kdf_corrupt"),
        (answer(json.dumps({"v": 2})), "vault_update_required"),
        (answer("not json"), "vault meta payload is not JSON: "),
        (answer(json.dumps({"v": 1, "kdf": block, "sc": "x"})), "vault meta payload missing sn"),
        (answer(json.dumps({"v": 1, "sn": "x", "sc": "x"})), "vault_kdf_corrupt"),
        (answer(json.dumps({"v": 1, "kdf": dict(block, v=7), "sn": "x", "sc": "x"})), "vault_update_required"),
        (answer(json.dumps(tampered)), "vault_kdf_corrupt"),
    ]
    for reply, error in unlocks:
        set_meta(cloud, reply)
        got = d.host.error_of("vault_cold_start_unlock", {"secret": PASSPHRASE}, timeout=120)
        assert got.startswith(error), (reply, got)
    assert d.sql("SELECT COUNT(*) FROM vault_meta") == [(0,)]
    assert d.host.call("vault_status")["unlocked"] is False

    set_meta(cloud, answer(good))
    assert lock_during_meta_fetch(d, cloud, "vault_cold_start_unlock", {"secret": PASSPHRASE}) == "vault_locked"
    assert d.sql("SELECT COUNT(*) FROM vault_meta") == [(0,)]

    # A device holding another vault with an encrypted item.
    plant_cheap_vault(d, items=("mine",))
    set_meta(cloud, answer(good))
    assert d.host.call("vault_cold_start_probe") == {"decision": "conflict", "vaultId": None}
    assert d.host.error_of("vault_cold_start_unlock", {"secret": PASSPHRASE}, timeout=120) == "vault_id_conflict"
    # Only tombstones left: the cloud's vault takes its place.
    d.sql("UPDATE vault_items SET deleted = 1, nonce = NULL, data = NULL")
    assert d.host.call("vault_cold_start_probe") == {"decision": "found", "vaultId": vault_id}
    status = d.host.call("vault_cold_start_unlock", {"secret": PASSPHRASE, "ignored": 1}, timeout=120)
    assert status["unlocked"] is True
    assert d.one("SELECT vault_id FROM vault_meta") == vault_id


def recent_sign_in_token():
    """A sign-in with a second factor a moment ago, as the re-key asks for;
    the signature is never read."""
    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()
    return f"{part({'alg': 'none'})}.{part({'auth_time': int(time.time()), 'amr': ['pwd', 'mfa']})}.sig"


def item_payload(dek, vault_id, item_id, data):
    d = oracle.seal(dek, os.urandom(12), oracle.item_aad(vault_id, item_id), data)
    m = oracle.seal(dek, os.urandom(12), oracle.item_meta_aad(vault_id, item_id), {"type": "note", "name": item_id})
    return json.dumps({"v": 1, "n": d["n"], "c": d["c"], "mn": m["n"], "mc": m["c"]})


def pull(device):
    device.host.call("sync_pull_now", {"workspaceId": SYNCED})


def settled(device):
    return device.one("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records'") == 0 and \
        device.one("SELECT COUNT(*) FROM vault_incoming") == 0


def test_a_rekey_made_on_one_device_is_adopted_on_the_other(devices, cloud):  # noqa: F811
    token = recent_sign_in_token()
    cloud.add_token(token, "u1")
    a = devices("dev-a", token)
    vault_id, dek = plant_cheap_vault(a, items=("n1",))
    assert a.host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=120)["unlocked"] is True
    a.host.call("vault_sync_enroll", {"userId": "u1"})
    a.host.call("sync_register_vault", {"scopeId": SYNCED})
    wait_until(lambda: {"__meta__", "n1"} <= set(cloud_records(cloud)), "A's push", nudge=lambda: pull(a))

    b = devices("dev-b")
    b.host.call("vault_cold_start_unlock", {"secret": PASSPHRASE}, timeout=120)
    b.host.call("vault_sync_enroll", {"userId": "u1"})
    b.host.call("sync_register_vault", {"scopeId": SYNCED})
    wait_until(lambda: b.one("SELECT COUNT(*) FROM vault_items WHERE id = 'n1'") == 1, "B's pull",
               nudge=lambda: pull(b))
    assert b.host.call("vault_get_item", {"id": "n1"})["data"] == {"x": "n1"}

    # A re-keys once neither device has anything left to sync; its sign-in
    # is recent enough for the re-key's guards.
    wait_until(lambda: settled(b), "B with nothing left to sync", nudge=lambda: pull(b))
    new = "Copper kettles whistle at 0600!"
    change = {"current": PASSPHRASE, "next": new, "confirm": new, "rotateRecovery": False}
    deadline = time.monotonic() + 120
    while True:
        wait_until(lambda: settled(a), "A with nothing left to sync", nudge=lambda: pull(a))
        msg = a.host.answer(a.host.send("vault_master_rekey_prepare", change), timeout=120)
        if "ok" in msg:
            kit = msg["ok"]
            break
        # A cycle staged what B pushed between the look and the prepare.
        assert msg["err"] == "rekey_sync_pending" and time.monotonic() < deadline, msg
    assert a.host.call("vault_master_rekey_commit", {"handle": kit["handle"]}, timeout=120)["keyEpoch"] == 2

    def cloud_epoch():
        meta = cloud_records(cloud).get("__meta__")
        return meta and json.loads(meta["data"]["payload"])["kdf"].get("epoch")
    wait_until(lambda: cloud_epoch() == 2, "A's new key block in the cloud", nudge=lambda: pull(a))

    # B holds the new block staged until the new password opens it.
    wait_until(lambda: b.one("SELECT COUNT(*) FROM vault_incoming WHERE item_id = '__meta__'") > 0, "B's pull",
               nudge=lambda: pull(b))
    wait_until(lambda: b.host.call("vault_sync_status")["rekey"] == "verified", "the verdict on the staged block")
    assert b.host.error_of("vault_adopt_rekey", {"secret": PASSPHRASE}, timeout=120) == "bad_passphrase"
    assert b.host.call("vault_adopt_rekey", {"secret": new}, timeout=120) is None
    block = json.loads(b.one("SELECT kdf FROM vault_meta"))
    assert block["epoch"] == 2
    b.host.call("vault_sync_drain")
    assert b.host.call("vault_get_item", {"id": "n1"})["data"] == {"x": "n1"}
    b.host.call("vault_lock")
    assert b.host.call("vault_unlock_with_secret", {"secret": new}, timeout=120)["unlocked"] is True

    # The cloud still lists an item under the old key: A's sweep seals it again.
    old_payload = item_payload(dek, vault_id, "n1", {"x": "n1"})
    version = cloud_records(cloud)["n1"]["version"]
    cloud.scope("vault", "u1").stale = {"epoch": 2, "rows": [
        {"uid": "n1", "payload": old_payload, "version": version, "vault_id": vault_id},
        {"uid": "__meta__", "payload": old_payload, "version": 1, "vault_id": vault_id}]}
    cloud.clear_log()

    def swept_push():
        for r in cloud.logged():
            if r["path"] == "/sync/vault/push":
                for op in json.loads(r["body"])["ops"]:
                    if op["entity_id"] == "n1" and op["fields"].get("sweep") is True:
                        return op
        return None
    wait_until(swept_push, "the sweep's push", nudge=lambda: pull(a))
    op = swept_push()
    assert op["base_version"] == version and op["fields"]["set"]["key_epoch"] == 2
    assert not [o for r in cloud.logged() if r["path"] == "/sync/vault/push"
                for o in json.loads(r["body"])["ops"] if o["entity_id"] == "__meta__" and o["fields"].get("sweep")]
