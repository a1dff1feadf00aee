"""The vault's set-up, unlock, lock and status commands through zolvet-host,
with what they store checked member by member against an independent oracle."""
import json
import os
import re
import uuid

from vault_fixtures import (MNEMONIC_WORDS, PASSPHRASE, SCOPE, bootstrap, connect, meta_row, open_wrap, oracle,
                            outbox, plant_meta, unb64, weak_block)

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
UTC = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")
LOCKED_EMPTY = {"initialized": False, "unlocked": False, "itemCount": 0, "protected": False}


def test_a_fresh_account_has_no_vault(host):
    assert host.call("vault_status") == LOCKED_EMPTY
    for cmd, args in (("vault_unlock", {}), ("vault_unlock_with_secret", {"secret": "x"}),
                      ("vault_verify_secret", {"secret": "x"})):
        assert host.error_of(cmd, args) == "vault_needs_bootstrap", cmd
    assert host.call("vault_master_status") == {
        "mode": "unset", "unlocked": False, "epoch": 0, "kdfMsEstimate": 0, "keyMissing": False,
        "backupAvailable": False, "kdfCorrupt": False, "updateRequired": False}
    for cmd, args in (("vault_lock", {}), ("vault_touch_activity", {}), ("vault_master_cancel", {"handle": "nope"})):
        assert host.call(cmd, args) is None, cmd
    assert host.error_of("vault_unlock_with_secret", {}).startswith("invalid args `secret`")
    assert meta_row(host) is None  # nothing of the above wrote a row
    (host.data_dir / "users" / "_local" / "vault.snapshot.json.bak").write_text("{}")
    assert host.call("vault_master_status")["backupAvailable"] is True


def test_bootstrap_refuses_weak_and_mismatched_passphrases(host):
    def prepare(passphrase, confirm):
        return host.error_of("vault_bootstrap_prepare", {"passphrase": passphrase, "confirm": confirm}, timeout=60)

    assert prepare("short", "short") == "passphrase_weak"
    assert prepare(PASSPHRASE + " ", PASSPHRASE + " ") == "passphrase_weak"  # trailing white space is a rule
    assert prepare(PASSPHRASE, PASSPHRASE.replace("1987", "1988")) == "passphrase_mismatch"
    # Composed and decomposed accents are one passphrase.
    kit = host.call("vault_bootstrap_prepare", {"passphrase": "Caf\u00e9 cr\u00e8me sans sucre 42",
                                                "confirm": "Cafe\u0301 cre\u0300me sans sucre 42"}, timeout=60)
    assert list(kit) == ["handle", "words", "kdfMs"]
    assert UUID4.match(kit["handle"])
    assert len(kit["words"]) == 12 and all(w in MNEMONIC_WORDS for w in kit["words"])
    assert kit["kdfMs"] >= 1
    assert meta_row(host) is None  # a kit is only parked


def test_commit_writes_the_row_the_block_and_the_meta_record(host):
    first = host.call("vault_bootstrap_prepare", {"passphrase": PASSPHRASE, "confirm": PASSPHRASE}, timeout=60)
    second = host.call("vault_bootstrap_prepare", {"passphrase": PASSPHRASE, "confirm": PASSPHRASE}, timeout=60)
    assert host.call("vault_bootstrap_commit", {"handle": first["handle"]}) is None
    assert host.error_of("vault_bootstrap_commit", {"handle": first["handle"]}) == "handle_expired"
    assert host.error_of("vault_bootstrap_commit", {"handle": second["handle"]}) == "master_already_set"
    assert host.error_of("vault_bootstrap_commit", {"handle": second["handle"]}) == "handle_expired"
    assert host.call("vault_status") == {"initialized": True, "unlocked": False, "itemCount": 0, "protected": True}
    assert not [e for e in host.events() if e["event"].startswith("vault:")]

    row = meta_row(host)
    assert UUID4.match(row["vault_id"])
    vault_id = row["vault_id"]
    assert (row["workspace_id"], row["version"], row["sync_default"], row["bridge_enabled"], row["bridge_token_hash"],
            row["passkeys_enabled"], row["passkey_approval"], row["settings_extra"], row["rev"], row["version_ctr"],
            row["server_seq"]) == (SCOPE, 2, "on", 0, None, 1, "app", "{}", 0, 1, None)

    block = json.loads(row["kdf"])
    assert list(block) == ["v", "keyCheck", "epoch", "updatedAt", "wraps"]
    assert block["v"] == 1 and block["epoch"] == 1 and UTC.match(block["updatedAt"])
    assert list(block["wraps"]) == ["pass", "recovery"]
    for kind, norm in (("pass", "nfc"), ("recovery", "words")):
        wrap = block["wraps"][kind]
        assert list(wrap) == ["alg", "mCostKib", "tCost", "pCost", "norm", "salt", "nonce", "ct", "createdAt"]
        assert (wrap["alg"], wrap["mCostKib"], wrap["pCost"], wrap["norm"]) == ("argon2id", 65536, 1, norm)
        assert 3 <= wrap["tCost"] <= 20 and UTC.match(wrap["createdAt"])
        assert len(unb64(wrap["salt"])) == 16 and len(unb64(wrap["nonce"])) == 12
    dek = open_wrap(vault_id, "pass", block, PASSPHRASE)
    assert open_wrap(vault_id, "recovery", block, " ".join(first["words"])) == dek
    assert block["keyCheck"] == oracle.key_check(vault_id, dek)

    with connect(host) as con:
        device = dict(con.execute("SELECT key, value FROM vault_device").fetchall())
    assert device["migrated_from"] == vault_id and device["migrated_at"].isdigit()

    (entry,) = outbox(host)
    assert (entry["workspace_id"], entry["entity_id"], entry["op"], entry["base_version"]) == \
        (SCOPE, "__meta__", "upsert", None)
    fields = json.loads(entry["fields"])
    assert list(fields) == ["set", "unset"] and fields["unset"] == []
    assert list(fields["set"]) == ["payload", "vault_id"] and fields["set"]["vault_id"] == vault_id
    payload = json.loads(fields["set"]["payload"])
    assert list(payload) == ["v", "kdf", "sn", "sc"] and payload["v"] == 1 and payload["kdf"] == block
    settings = json.loads(oracle.open_sealed(dek, oracle.settings_aad(vault_id, block), payload["sn"], payload["sc"]))
    # The settings' own time is sealed with them, to the millisecond.
    assert list(settings) == ["syncDefault", "passkeysEnabled", "passkeyApproval", "updatedAt", "pad"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", settings["updatedAt"])
    assert (settings["syncDefault"], settings["passkeysEnabled"], settings["passkeyApproval"]) == ("on", True, "app")
    assert len(oracle.compact(settings).encode()) % 256 == 0


def test_unlock_verify_and_lock(host):
    kit = bootstrap(host)
    unlocked = {"initialized": True, "unlocked": True, "itemCount": 0, "protected": True}
    assert host.error_of("vault_unlock") == "passphrase_required"
    assert host.error_of("vault_unlock_with_secret", {"secret": "not it"}) == "bad_passphrase"
    assert host.call("vault_status")["unlocked"] is False
    assert host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}) == unlocked
    assert host.call("vault_unlock_with_secret", {"secret": "anything: an open session tests nothing"}) == unlocked
    assert host.call("vault_unlock") == unlocked
    status = host.call("vault_master_status")
    assert (status["mode"], status["unlocked"], status["epoch"]) == ("protected", True, 1)
    assert status["kdfMsEstimate"] >= 1

    assert host.call("vault_lock") is None
    assert host.call("vault_status")["unlocked"] is False
    assert host.call("vault_verify_secret", {"secret": PASSPHRASE}) is True
    assert host.call("vault_verify_secret", {"secret": "not it"}) is False
    assert host.call("vault_status")["unlocked"] is False  # verifying never unlocks

    shouted = "\t".join(w.upper() for w in kit["words"])
    assert host.call("vault_unlock_with_secret", {"secret": shouted}) == unlocked
    assert not [e for e in host.events() if e["event"].startswith("vault:")]


def test_master_cancel_spends_a_bootstrap_handle(host):
    kit = host.call("vault_bootstrap_prepare", {"passphrase": PASSPHRASE, "confirm": PASSPHRASE}, timeout=60)
    assert host.call("vault_master_cancel", {"handle": kit["handle"]}) is None
    assert host.error_of("vault_bootstrap_commit", {"handle": kit["handle"]}) == "handle_expired"
    kit = host.call("vault_bootstrap_prepare", {"passphrase": PASSPHRASE, "confirm": PASSPHRASE}, timeout=60)
    host.call("vault_lock")  # a lock drops every parked change
    assert host.error_of("vault_bootstrap_commit", {"handle": kit["handle"]}) == "handle_expired"


def test_planted_rows_that_must_not_open(host):
    host.call("vault_status")
    vault_id = str(uuid.uuid4())
    dek = os.urandom(32)
    block = weak_block(vault_id, dek, PASSPHRASE, " ".join(MNEMONIC_WORDS[:12]))
    plant_meta(host, vault_id, block, version=3)
    assert host.error_of("vault_unlock_with_secret", {"secret": PASSPHRASE}) == "vault_needs_upgrade"

    with connect(host) as con:
        con.execute("UPDATE vault_meta SET version = 2, kdf = NULL")
        con.execute("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, nonce, data, "
                    "updated_at) VALUES ('i1', ?, ?, 'note', 'n', 'now', 'n', 'd', 1)", (SCOPE, vault_id))
    assert host.error_of("vault_unlock") == "vault_key_missing"
    assert host.call("vault_master_status")["keyMissing"] is True
    assert host.call("vault_verify_secret", {"secret": PASSPHRASE}) is False
    assert host.error_of("vault_bootstrap_prepare", {"passphrase": PASSPHRASE, "confirm": PASSPHRASE}) == \
        "vault_key_missing"

    with connect(host) as con:
        con.execute("UPDATE vault_meta SET kdf = '{not json'")
    status = host.call("vault_master_status")
    assert (status["mode"], status["kdfCorrupt"], status["updateRequired"]) == ("protected", True, False)
    assert host.call("vault_status")["protected"] is True


def test_a_weak_wrap_is_strengthened_by_the_unlock_that_opened_it(host):
    host.call("vault_status")
    vault_id = str(uuid.uuid4())
    dek = os.urandom(32)
    words = " ".join(MNEMONIC_WORDS[100:112])
    plant_meta(host, vault_id, weak_block(vault_id, dek, PASSPHRASE, words, m=65536, t=2))

    # A key block staged from the cloud holds every upgrade back.
    with connect(host) as con:
        con.execute("INSERT INTO vault_incoming (item_id, source, data, updated_at, received_at) "
                    "VALUES ('__meta__', 'pull', '{}', 1, 1)")
    assert host.call("vault_unlock_with_secret", {"secret": words})["unlocked"] is True
    assert json.loads(meta_row(host)["kdf"])["wraps"]["recovery"]["tCost"] == 2
    with connect(host) as con:
        con.execute("DELETE FROM vault_incoming")

    host.call("vault_lock")
    assert host.call("vault_unlock_with_secret", {"secret": words})["unlocked"] is True
    row = meta_row(host)
    block = json.loads(row["kdf"])
    recovery, passw = block["wraps"]["recovery"], block["wraps"]["pass"]
    assert (recovery["mCostKib"], recovery["pCost"]) == (65536, 1) and 3 <= recovery["tCost"] <= 20
    assert passw["tCost"] == 2  # only the slot that opened the vault
    assert row["rev"] == 1
    assert open_wrap(vault_id, "recovery", block, words) == dek
    assert [e["entity_id"] for e in outbox(host)] == ["__meta__"]

    host.call("vault_lock")
    assert host.call("vault_unlock_with_secret", {"secret": words})["unlocked"] is True
    assert meta_row(host)["rev"] == 1  # strong now: left alone
