"""The vault's export through zolvet-host: the plaintext document and the
password-sealed envelope of a vault holding logins with passkeys, internal,
deleted and passkey-row items; the one-time tickets that guard the export;
and opening envelopes while the vault is locked. Debian's python3-argon2 and
python3-cryptography open and seal envelopes on their own, as the oracle."""
import base64
import json
import os
from types import SimpleNamespace

import pytest
from argon2.low_level import Type, hash_secret_raw
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from test_vault_passkeys import credential
from vault_fixtures import MNEMONIC_WORDS, PASSPHRASE, SCOPE, connect, oracle, unlock_cheap_vault

WORDS = " ".join(MNEMONIC_WORDS[600:612])
LABEL = b"zolvet-vault-export-v1"
EXPORT_PASSWORD = "Sünny pässwörd 42"


def argon2id(password, salt, m, t, p):
    return hash_secret_raw(password.encode(), salt, time_cost=t, memory_cost=m, parallelism=p, hash_len=32,
                           type=Type.ID, version=19)


def oracle_open(envelope_text, password):
    env = json.loads(envelope_text)
    kdf = env["kdf"]
    key = argon2id(password, base64.b64decode(kdf["salt"], validate=True), kdf["mCostKib"], kdf["tCost"],
                   kdf["pCost"])
    return AESGCM(key).decrypt(base64.b64decode(env["nonce"], validate=True),
                               base64.b64decode(env["ct"], validate=True), LABEL).decode()


def oracle_seal(document, password, m=64, t=2, p=2, label=LABEL):
    salt, nonce = os.urandom(16), os.urandom(12)
    key = argon2id(password, salt, m, t, p)
    ct = AESGCM(key).encrypt(nonce, document.encode(), label)
    return json.dumps({"format": "zolvet-vault-export", "version": 1,
                       "kdf": {"algo": "argon2id", "salt": base64.b64encode(salt).decode(), "mCostKib": m,
                               "tCost": t, "pCost": p},
                       "nonce": base64.b64encode(nonce).decode(), "ct": base64.b64encode(ct).decode()})


@pytest.fixture
def vault(host):
    vault_id, dek = unlock_cheap_vault(host, WORDS)
    return SimpleNamespace(host=host, vault_id=vault_id, dek=dek)


def ticket(host):
    value = host.call("vault_export_authorize", {"secret": PASSPHRASE}, timeout=60)
    assert isinstance(value, str)
    return value


def export(host, fmt, password=None, **extra):
    args = {"format": fmt, "ticket": ticket(host), **extra}
    if password is not None:
        args["password"] = password
    return host.call("vault_export_data", args, timeout=120)


def fill_vault(v):
    """A login with one passkey kept inline and one deleted, a deleted item,
    a login whose passkey is a row of its own, an internal item and a note
    whose payload is not an object."""
    host = v.host
    put = lambda item: host.call("vault_put_item", {"item": item})["id"]  # noqa: E731
    mail = put({"type": "password", "name": "Mail", "favorite": True,
                "data": {"username": "ann", "password": "p\"w\\\n\u0001é", "urls": ["https://mail.example"]}})
    kept, dropped = credential(), credential()
    host.call("passkey_import", {"itemId": mail, "credentials": [kept.entry, dropped.entry]})
    host.call("passkey_delete", {"itemId": mail, "credentialId": dropped.id})
    gone = put({"type": "note", "name": "Old", "data": {"text": "bye"}})
    host.call("vault_delete_item", {"id": gone})
    with connect(host) as con:
        con.execute("INSERT INTO vault_device (key, value) VALUES (?, '1')", ("passkey_records:" + SCOPE,))
    bank = put({"type": "password", "name": "Bank", "data": {"username": "bob"}})
    host.call("passkey_import", {"itemId": bank, "credentials": [credential().entry]})
    # Rows the put command does not write: an internal item, and a payload
    # that is not an object (as another build may have synced it).
    for item_id, name, value in (("internal-1", "__internal", {"x": 1}), ("list-1", "List", [1, "two", None, {}])):
        sealed = oracle.seal(v.dek, os.urandom(12), oracle.item_aad(v.vault_id, item_id), value)
        with connect(host) as con:
            con.execute("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, nonce, "
                        "data, updated_at) VALUES (?, ?, ?, 'note', ?, 'now', ?, ?, 1)",
                        (item_id, SCOPE, v.vault_id, name, sealed["n"], sealed["c"]))
    return mail


def expected_items(v):
    """The export's items as an independent reading of the table gives them."""
    out = []
    with connect(v.host) as con:
        rows = con.execute("SELECT id, item_type, name, favorite, nonce, data, deleted FROM vault_items "
                           "WHERE workspace_id = ? ORDER BY rowid", (SCOPE,)).fetchall()
    kinds = {r["item_type"] for r in rows}
    assert "passkey" in kinds and any(r["deleted"] for r in rows)
    for r in rows:
        if r["deleted"] or r["item_type"] == "passkey" or r["name"].startswith("__") or r["data"] is None:
            continue
        data = json.loads(oracle.open_sealed(v.dek, oracle.item_aad(v.vault_id, r["id"]), r["nonce"], r["data"]))
        if isinstance(data, dict):
            data.pop("passkeys", None)
            data.pop("passkeysDeleted", None)
        out.append({"type": r["item_type"], "name": r["name"], "data": data, "favorite": r["favorite"] != 0})
    return out


def test_plaintext_and_encrypted_exports_of_a_full_vault(vault):
    host = vault.host
    mail = fill_vault(vault)
    with connect(host) as con:
        row = con.execute("SELECT nonce, data FROM vault_items WHERE id = ?", (mail,)).fetchone()
    stored = json.loads(oracle.open_sealed(vault.dek, oracle.item_aad(vault.vault_id, mail), row[0], row[1]))
    assert len(stored["passkeys"]) == 1 and len(stored["passkeysDeleted"]) == 1  # the fixture holds both lists

    text = export(host, "plaintext", password="ignored")
    doc = json.loads(text)
    assert list(doc) == ["version", "exportedAt", "items"] and doc["version"] == 1
    assert doc["items"] == expected_items(vault)
    assert [i["name"] for i in doc["items"]] == ["Mail", "Bank", "List"]
    assert all(list(i) == ["type", "name", "data", "favorite"] for i in doc["items"])
    # The indented form, UTF-8 as is, no final line break.
    assert text == json.dumps(doc, indent=2, ensure_ascii=False)
    assert "é" in text and not text.endswith("\n")

    envelope = export(host, "encrypted", password=EXPORT_PASSWORD)
    env = json.loads(envelope)
    assert list(env) == ["format", "version", "kdf", "nonce", "ct"]
    assert list(env["kdf"]) == ["algo", "salt", "mCostKib", "tCost", "pCost"]
    assert (env["kdf"]["algo"], env["kdf"]["mCostKib"], env["kdf"]["pCost"]) == ("argon2id", 65536, 1)
    assert 3 <= env["kdf"]["tCost"] <= 20
    assert envelope == json.dumps(env, indent=2, ensure_ascii=False)
    opened = oracle_open(envelope, EXPORT_PASSWORD)
    assert json.loads(opened)["items"] == doc["items"]
    # The host opens its own envelope to the same text, while the vault is locked.
    host.call("vault_lock")
    assert host.call("vault_export_unseal", {"content": envelope, "password": EXPORT_PASSWORD}, timeout=120) == opened
    with pytest.raises(InvalidTag):
        oracle_open(envelope, EXPORT_PASSWORD + "x")


def test_unseal_opens_what_an_independent_sealer_wrote(start_host):
    host = start_host(env={"ZOLVET_LOG": "warn"})  # no vault at all
    document = '{\n  "version": 1,\n  "items": [\n    "ü\\n"\n  ]\n}'
    envelope = oracle_seal(document, EXPORT_PASSWORD)
    unseal = lambda content, password: host.call(  # noqa: E731
        "vault_export_unseal", {"content": content, "password": password}, timeout=60)
    assert unseal(envelope, EXPORT_PASSWORD) == document
    assert unseal(oracle_seal(document, "x", m=8, t=1, p=1), "x") == document  # no floor when opening

    def error(content, password):
        return host.error_of("vault_export_unseal", {"content": content, "password": password}, timeout=60)

    assert error(envelope, "wrong password") == "export_password_wrong"
    assert error(oracle_seal(document, EXPORT_PASSWORD, label=b"zolvet-vault-export-v2"),
                 EXPORT_PASSWORD) == "export_password_wrong"
    assert error(envelope, "") == "export_password_required"
    assert error(envelope, "p" * 1025) == "export_password_wrong"
    assert error(document, EXPORT_PASSWORD) == "export_unsupported"
    assert error("not json", EXPORT_PASSWORD) == "export_corrupt"
    too_costly = json.loads(envelope)
    too_costly["kdf"]["mCostKib"] = 262145
    assert error(json.dumps(too_costly), EXPORT_PASSWORD) == "export_unsupported"
    assert host.error_of("vault_export_unseal", {"content": envelope}).startswith("invalid args `password`")
    assert host.close() == 0
    log = host.proc.stderr.read()
    assert "vault: export refused (envelope did not open)" in log
    assert "vault: export refused (not a zolvet vault export)" in log
    assert EXPORT_PASSWORD not in log and "wrong password" not in log


def test_tickets_are_spent_once_whatever_the_export_answers(vault):
    host = vault.host
    data = lambda args: host.call("vault_export_data", args, timeout=120)  # noqa: E731
    error = lambda args: host.error_of("vault_export_data", args, timeout=120)  # noqa: E731

    assert error({"format": "plaintext"}) == "export_reauth_required"  # before any authorization
    first, second = ticket(host), ticket(host)
    assert error({"format": "plaintext", "ticket": first}) == "export_reauth_required"
    assert error({"format": "plaintext", "ticket": None}) == "export_reauth_required"
    assert error({"format": "plaintext", "ticket": ""}) == "export_reauth_required"
    wrong = second[:-1] + ("0" if second[-1] != "0" else "1")
    assert error({"format": "plaintext", "ticket": wrong}) == "export_reauth_required"
    # A wrong secret answers null and leaves the ticket usable.
    assert host.call("vault_export_authorize", {"secret": "not the secret"}, timeout=60) is None
    # A missing format is the surface's argument error: the ticket stays.
    assert host.error_of("vault_export_data", {"ticket": second}).startswith("invalid args `format`")
    assert json.loads(data({"format": "plaintext", "ticket": second}))["items"] == []
    assert error({"format": "plaintext", "ticket": second}) == "export_reauth_required"

    for fmt, extra, code in (("Plaintext", {}, "export_format_unknown"),
                             ("encrypted", {"password": "7 chars"}, "export_password_too_short"),
                             ("encrypted", {}, "export_password_required"),
                             ("encrypted", {"password": None}, "export_password_required"),
                             ("encrypted", {"password": ""}, "export_password_required"),
                             ("encrypted", {"password": "p" * 1025}, "export_password_too_long")):
        t = ticket(host)
        assert error({"format": fmt, "ticket": t, **extra}) == code, (fmt, extra)
        assert error({"format": "plaintext", "ticket": t}) == "export_reauth_required", (fmt, extra)

    # Two exports racing for one ticket: exactly one gets through.
    t = ticket(host)
    ids = [host.send("vault_export_data", {"format": "plaintext", "ticket": t}) for _ in range(2)]
    answers = [host.answer(i, timeout=120) for i in ids]
    assert sorted("ok" in a for a in answers) == [False, True]
    assert [a["err"] for a in answers if "err" in a] == ["export_reauth_required"]

    # Authorized while locked; the export spends the ticket and answers vault_locked.
    host.call("vault_lock")
    t = ticket(host)
    assert error({"format": "plaintext", "ticket": t}) == "vault_locked"
    assert error({"format": "plaintext", "ticket": t}) == "export_reauth_required"
