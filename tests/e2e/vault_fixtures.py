"""Helpers of the vault tests: the account database seen through Python's
sqlite3, and an independent oracle for the vault's formats (Debian's
python3-cryptography and python3-argon2, through tests/vault/crypto/make_vectors.py)."""
import base64
import json
import os
import sqlite3
import sys
import unicodedata
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "vault" / "crypto"))
import make_vectors as oracle  # noqa: E402

PASSPHRASE = "Quiet harbour lanterns 1987!"
SCOPE = "vault:local"
MNEMONIC_WORDS = Path("/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt").read_text().split()


def db_path(host):
    return host.data_dir / "users" / "_local" / "zolvet.db"


def connect(host):
    con = sqlite3.connect(db_path(host), timeout=10)
    con.row_factory = sqlite3.Row
    return con


def meta_row(host):
    with connect(host) as con:
        return con.execute("SELECT * FROM vault_meta WHERE workspace_id = ?", (SCOPE,)).fetchone()


def outbox(host):
    with connect(host) as con:
        return con.execute("SELECT * FROM outbox WHERE entity_type = 'vault_records' ORDER BY seq").fetchall()


def bootstrap(host, passphrase=PASSPHRASE):
    """Sets up the vault; answers the recovery kit."""
    host.call("vault_status")  # the database exists before anything is planted
    kit = host.call("vault_bootstrap_prepare", {"passphrase": passphrase, "confirm": passphrase}, timeout=60)
    assert host.call("vault_bootstrap_commit", {"handle": kit["handle"]}) is None
    return kit


def open_wrap(vault_id, kind, block, secret):
    return oracle.open_wrap(vault_id, kind, block["v"], block.get("epoch", 1) if block["v"] >= 2 else 1,
                            block["wraps"][kind], secret)


def weak_block(vault_id, dek, passphrase, words, m=8, t=1):
    """A version-1 key block whose wraps use the given (weak) costs."""
    created = "2026-12-17T10:00:00Z"
    block = {"v": 1, "keyCheck": oracle.key_check(vault_id, dek), "epoch": 1, "updatedAt": created, "wraps": {}}
    for kind, secret in (("pass", passphrase), ("recovery", words)):
        block["wraps"][kind] = oracle.seal_wrap(1, 1, vault_id, kind, secret, dek, m, t, 1, created,
                                                os.urandom(16), os.urandom(12))
    return block


def plant_meta(host, vault_id, kdf, version=2, settings_extra="{}"):
    with connect(host) as con:
        con.execute(
            "INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, sync_default, passkeys_enabled, "
            "settings_extra, updated_at) VALUES (?, ?, ?, ?, 'on', 1, ?, 1)",
            (SCOPE, vault_id, version, None if kdf is None else json.dumps(kdf), settings_extra))


def unlock_cheap_vault(host, words, keep_staged=True):
    """Plants a vault whose data key the test knows, with cheap wraps, and
    unlocks it. A staged key block holds back the unlock's strengthening of
    the wraps; it stays unless `keep_staged` is false. Gives (vault_id, dek)."""
    host.call("vault_status")
    vault_id = str(uuid.uuid4())
    dek = os.urandom(32)
    plant_meta(host, vault_id, weak_block(vault_id, dek, PASSPHRASE, words))
    with connect(host) as con:
        con.execute("INSERT INTO vault_incoming (item_id, source, data, updated_at, received_at) "
                    "VALUES ('__meta__', 'pull', '{}', 1, 1)")
    assert host.call("vault_unlock_with_secret", {"secret": PASSPHRASE})["unlocked"] is True
    if not keep_staged:
        with connect(host) as con:
            con.execute("DELETE FROM vault_incoming")
    return vault_id, dek


def nfc(text):
    return unicodedata.normalize("NFC", text)


def unb64(text):
    return base64.b64decode(text, validate=True)


@pytest.fixture
def unlocked_vault(host):
    """The test's host with a vault set up and unlocked."""
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    return host
