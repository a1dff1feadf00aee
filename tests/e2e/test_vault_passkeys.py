"""Passkeys of vault logins through zolvet-host: import (reports, refusals,
the sealed record checked with python3-cryptography), listing, rename and
delete with their events; rows of their own once the service keeps passkey
records; and the move of inline passkeys into rows from a vault sync cycle
against the fake cloud service."""
import base64
import json
import os
import sqlite3
import time
import uuid
from types import SimpleNamespace

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from cloud_fixtures import cloud, signed_in  # noqa: F401
from vault_fixtures import MNEMONIC_WORDS, PASSPHRASE, SCOPE, connect, oracle, unlock_cheap_vault, weak_block

WORDS = " ".join(MNEMONIC_WORDS[400:412])
SUMMARY_KEYS = ["credentialId", "rpId", "rpName", "userName", "userDisplayName", "name", "aaguid", "provider",
                "createdAt", "lastUsedAt"]


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def credential(cred_id=None, curve=ec.SECP256R1(), **extra):
    """An exported passkey; answers (entry, its PKCS#8 DER, its SPKI DER, the 16 id bytes)."""
    key = ec.generate_private_key(curve)
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    raw = cred_id or os.urandom(16)
    entry = {"credentialId": b64url(raw), "rpId": "example.com", "userHandle": b64url(b"user-1"),
             "keyValue": b64url(der), "userName": "ann", **extra}
    return SimpleNamespace(entry=entry, der=der, spki=spki, id=b64url(raw))


@pytest.fixture
def vault(host):
    vault_id, dek = unlock_cheap_vault(host, WORDS)
    return SimpleNamespace(host=host, vault_id=vault_id, dek=dek)


def new_login(host, sync=None, name="Mail"):
    item = {"type": "password", "name": name, "data": {"username": "ann"}}
    if sync:
        item["sync"] = sync
    return host.call("vault_put_item", {"item": item})["id"]


def opened(v, item_id, con=None):
    con = con or connect(v.host)
    row = con.execute("SELECT nonce, data FROM vault_items WHERE id = ?", (item_id,)).fetchone()
    return json.loads(oracle.open_sealed(v.dek, oracle.item_aad(v.vault_id, item_id), row[0], row[1]))


def changes(host, clear=True):
    events = [e["payload"] for e in host.events("vault:changed")]
    if clear:
        for _ in events:
            host.wait_event("vault:changed", timeout=1)
    return events


def test_import_list_rename_and_delete(vault):
    host = vault.host
    login = new_login(host)
    changes(host)
    a = credential(b"\x01" * 16, rpName="Example", creationDate="2024-03-05T10:20:30.123Z")
    b = credential(b"\x02" * 16)
    b.entry["credentialId"] = str(uuid.UUID(bytes=b"\x02" * 16)).upper()  # the UUID form of the same id
    report = host.call("passkey_import", {"itemId": login, "credentials": [
        b.entry, 1, "x", a.entry, {**a.entry}, {"keyType": "rsa"}, credential(curve=ec.SECP384R1()).entry]})
    assert report == {"imported": 2, "skipped": 5,
                      "reasons": {"bad_private_key": 1, "duplicate": 1, "malformed": 2, "unsupported_algorithm": 1}}
    assert list(report["reasons"]) == sorted(report["reasons"])
    assert changes(host) == [{"id": login, "op": "put"}]

    # Sealed as the other tool wrote the key; python3-cryptography agrees on both forms.
    data = opened(vault, login)
    assert data["username"] == "ann"
    stored = {p["credentialId"]: p for p in data["passkeys"]}
    assert list(stored) == [b.id, a.id]  # input order
    for c in (a, b):
        record = stored[c.id]
        assert base64.urlsafe_b64decode(record["privateKey"] + "==") == c.der
        assert base64.urlsafe_b64decode(record["publicKey"] + "==") == c.spki
        assert len(record) == 24 and record["v"] == 1 and record["alg"] == -7
    assert stored[a.id]["createdAt"] == "2024-03-05T10:20:30Z"
    assert stored[a.id]["updatedAtMs"] == stored[b.id]["updatedAtMs"]
    assert stored[a.id]["prfSecret"] != stored[b.id]["prfSecret"]

    listed = host.call("passkey_list_for_item", {"itemId": login})
    assert [s["credentialId"] for s in listed] == sorted([a.id, b.id])
    assert all(list(s) == SUMMARY_KEYS for s in listed)
    assert listed[0]["name"] == "Example" and listed[1]["rpName"] is None and listed[1]["name"] == "example.com"
    assert changes(host) == []

    # vault_get_item shows them without their secrets.
    item = host.call("vault_get_item", {"id": login})
    assert all("privateKey" not in p and "prfSecret" not in p for p in item["data"]["passkeys"])

    assert host.call("passkey_rename", {"itemId": login, "credentialId": a.id, "name": "  Work \u00e9  "}) is None
    assert changes(host) == [{"id": login, "op": "put"}]
    renamed = {p["credentialId"]: p for p in opened(vault, login)["passkeys"]}[a.id]
    assert renamed["name"] == "Work \u00e9"
    assert renamed["updatedAt"] == time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(renamed["updatedAtMs"] // 1000))

    assert host.call("passkey_delete", {"itemId": login, "credentialId": b.id}) is None
    assert changes(host) == [{"id": login, "op": "put"}]
    assert [s["credentialId"] for s in host.call("passkey_list_for_item", {"itemId": login})] == [a.id]
    tombstones = opened(vault, login)["passkeysDeleted"]
    assert [t["credentialId"] for t in tombstones] == [b.id]
    assert host.error_of("passkey_delete", {"itemId": login, "credentialId": b.id}) == "not_found"
    # A deleted passkey comes back through no import.
    assert host.call("passkey_import", {"itemId": login, "credentials": [b.entry]})["reasons"] == {"duplicate": 1}
    assert changes(host) == []


def test_refusals_and_a_locked_vault(vault):
    host = vault.host
    login = new_login(host)
    changes(host)
    for name in ["", " \t ", "x" * 65]:
        assert host.error_of("passkey_rename", {"itemId": login, "credentialId": "c", "name": name}) == \
            "name must be 1-64 characters"
    assert host.error_of("passkey_rename", {"itemId": login, "credentialId": "c", "name": "ok"}) == "not_found"
    assert host.call("passkey_import", {"itemId": login, "credentials": []}) == \
        {"imported": 0, "skipped": 0, "reasons": {}}
    # Many entries cost one answer; each is judged on its own.
    junk = [1, "x", None, [], {"credentialId": "AAAA"}] * 1000
    assert host.call("passkey_import", {"itemId": login, "credentials": junk}) == \
        {"imported": 0, "skipped": 5000, "reasons": {"bad_credential_id": 1000, "malformed": 4000}}
    assert host.error_of("passkey_list_for_item", {"itemId": "nope"}) == "item not found"
    assert host.error_of("passkey_import", {"itemId": "nope", "credentials": []}) == "item not found"
    for cmd, args in [("passkey_import", {"itemId": login, "credentials": {}}),
                      ("passkey_delete", {"itemId": login}),
                      ("passkey_list_for_item", {"itemId": 5})]:
        err = host.error_of(cmd, args)
        assert isinstance(err, str) and err not in ("not_found", "item not found"), (cmd, err)
    assert changes(host) == []

    host.call("vault_lock")
    for cmd, args in [("passkey_list_for_item", {"itemId": login}),
                      ("passkey_delete", {"itemId": login, "credentialId": "c"}),
                      ("passkey_rename", {"itemId": login, "credentialId": "c", "name": "n"}),
                      ("passkey_import", {"itemId": login, "credentials": [credential().entry]})]:
        assert host.error_of(cmd, args) == "vault_locked", cmd
    assert changes(host) == []


def test_rows_of_their_own_once_the_service_keeps_records(vault):
    host = vault.host
    login = new_login(host, sync="off")
    with connect(host) as con:
        con.execute("INSERT INTO vault_device (key, value) VALUES (?, '1')", ("passkey_records:" + SCOPE,))
    a = credential()
    assert host.call("passkey_import", {"itemId": login, "credentials": [a.entry]})["imported"] == 1
    con = connect(host)
    rows = con.execute("SELECT * FROM vault_items WHERE item_type = 'passkey'").fetchall()
    assert len(rows) == 1
    row = rows[0]
    assert (row["name"], row["sync_mode"], row["version"], row["deleted"]) == ("__passkey", "off", 1, 0)
    assert json.loads(row["idx"]) == {"loginId": login, "rpId": "example.com"}
    assert opened(vault, row["id"], con)["loginId"] == login
    assert opened(vault, login, con)["passkeys"] == []
    assert [s["credentialId"] for s in host.call("passkey_list_for_item", {"itemId": login})] == [a.id]

    host.call("passkey_rename", {"itemId": login, "credentialId": a.id, "name": "Renamed"})
    assert con.execute("SELECT version FROM vault_items WHERE id = ?", (row["id"],)).fetchone()[0] == 2
    assert opened(vault, row["id"], con)["name"] == "Renamed"
    # The row's own id lists that passkey alone.
    assert [s["name"] for s in host.call("passkey_list_for_item", {"itemId": row["id"]})] == ["Renamed"]

    host.call("passkey_delete", {"itemId": login, "credentialId": a.id})
    gone = con.execute("SELECT deleted, data FROM vault_items WHERE id = ?", (row["id"],)).fetchone()
    assert (gone[0], gone[1]) == (1, None)
    assert host.call("passkey_list_for_item", {"itemId": login}) == []
    # A login kept on this device queues nothing for its passkeys.
    assert con.execute("SELECT COUNT(*) FROM outbox WHERE entity_id = ?", (row["id"],)).fetchone()[0] == 0


SYNCED = "vault:u1"


def test_the_move_runs_from_a_vault_cycle_against_the_service(signed_in, cloud):  # noqa: F811
    host, db = signed_in
    vault_id, dek = str(uuid.uuid4()), os.urandom(32)
    with sqlite3.connect(db) as con:
        con.execute("INSERT INTO vault_device (key, value) VALUES ('scope_id', ?)", (SYNCED,))
        con.execute(
            "INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, sync_default, passkeys_enabled, "
            "settings_extra, updated_at) VALUES (?, ?, 2, ?, 'on', 1, '{}', 1)",
            (SYNCED, vault_id, json.dumps(weak_block(vault_id, dek, PASSPHRASE, WORDS))))
    assert host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)["unlocked"] is True
    local = new_login(host, sync="off", name="Local")
    synced = new_login(host, name="Synced")
    for login in (local, synced):
        assert host.call("passkey_import", {"itemId": login, "credentials": [credential().entry,
                                                                            credential().entry]})["imported"] == 2
    with sqlite3.connect(db) as con:
        con.execute("DELETE FROM outbox")
        con.execute("DELETE FROM vault_incoming")
    changes(host)

    cloud.passkey_records = True
    host.call("sync_register_vault", {"scopeId": SYNCED})
    host.wait_event("vault:changed", lambda p: p == {"op": "passkeys"}, timeout=60)

    v = SimpleNamespace(host=host, vault_id=vault_id, dek=dek)
    con = sqlite3.connect(db)
    con.row_factory = sqlite3.Row
    assert con.execute("SELECT value FROM vault_device WHERE key = ?", ("passkey_records:" + SYNCED,)).fetchone()[0] \
        == "1"
    rows = {r["id"]: r for r in con.execute("SELECT * FROM vault_items WHERE item_type = 'passkey'")}
    owners = sorted(json.loads(r["idx"])["loginId"] for r in rows.values())
    assert owners == sorted([local, local, synced, synced])
    # The login kept on this device is rewritten at once, with moved tombstones.
    local_data = opened(v, local, con)
    assert local_data["passkeys"] == []
    assert [t["moved"] for t in local_data["passkeysDeleted"]] == [True, True]
    # The syncing one keeps its passkeys until its rows come back with a server sequence.
    assert len(opened(v, synced, con)["passkeys"]) == 2
    synced_rows = {i for i, r in rows.items() if json.loads(r["idx"])["loginId"] == synced}
    assert {r["sync_mode"] for i, r in rows.items() if i not in synced_rows} == {"off"}
    # Its rows were queued and reach the service in the same cycle's push.
    deadline = time.monotonic() + 30
    while not synced_rows <= {k[1] for k in cloud.scope("vault", "u1").records}:
        assert time.monotonic() < deadline, "the synced login's rows never reached the service"
        time.sleep(0.05)
    local_ids = sorted(opened(v, i, con)["credentialId"] for i in rows if i not in synced_rows)
    assert [s["credentialId"] for s in host.call("passkey_list_for_item", {"itemId": local})] == local_ids
    assert len(host.call("passkey_list_for_item", {"itemId": synced})) == 2
