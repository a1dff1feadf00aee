"""The re-key of a synced vault reads the sign-in that the sync engine holds:
a recent sign-in with a second factor lets it through; an old one, one
without a second factor, or none at all is refused."""
import base64
import json
import os
import time
import uuid

import pytest

from vault_fixtures import MNEMONIC_WORDS, PASSPHRASE, connect, weak_block

WORDS = " ".join(MNEMONIC_WORDS[300:312])
NEW = "Copper kettles whistle at 0600!"
SYNCED = "vault:u1"


def token(**claims):
    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()
    return f"{part({'alg': 'none'})}.{part(claims)}.sig"


def sign_in(host, tok):
    # No account named: the signed-out data stays open, only the identity changes.
    host.call("sync_set_auth", {"token": tok, "baseUrl": "http://127.0.0.1:1", "clientId": "dev1"})


@pytest.fixture
def synced_vault(host):
    host.call("vault_status")
    vault_id = str(uuid.uuid4())
    with connect(host) as con:
        con.execute("INSERT INTO vault_device (key, value) VALUES ('scope_id', ?)", (SYNCED,))
        con.execute(
            "INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, sync_default, passkeys_enabled, "
            "settings_extra, updated_at) VALUES (?, ?, 2, ?, 'on', 1, '{}', 1)",
            (SYNCED, vault_id, json.dumps(weak_block(vault_id, os.urandom(32), PASSPHRASE, WORDS))))
    assert host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)["unlocked"] is True
    with connect(host) as con:  # what the unlock queued for the cloud counts as unsynced
        con.execute("DELETE FROM outbox")
        con.execute("DELETE FROM vault_incoming")
    return host


def change():
    return {"current": PASSPHRASE, "next": NEW, "confirm": NEW, "rotateRecovery": False}


def test_the_rekey_of_a_synced_vault_checks_the_engines_sign_in(synced_vault):
    host = synced_vault
    now = int(time.time())
    refusals = [
        (None, "rekey_reauth_required"),
        (token(auth_time=now - 3600, amr=["mfa"]), "rekey_reauth_required"),
        (token(auth_time=now, amr=["pwd"]), "rekey_second_factor_required"),
    ]
    for tok, error in refusals:
        if tok is None:
            host.call("sync_set_auth", {})
        else:
            sign_in(host, tok)
        assert host.error_of("vault_master_rekey_prepare", change(), timeout=60) == error, tok
    sign_in(host, token(auth_time=now, amr=["pwd", "mfa"]))
    kit = host.call("vault_master_rekey_prepare", change(), timeout=120)
    assert kit
