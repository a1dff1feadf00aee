"""Master password change, recovery rotation, re-key of a local vault and the
first master password through zolvet-host; the re-keyed block and items are
opened with an independent oracle (python3-cryptography, python3-argon2)."""
import json
import os
import stat
import time
import uuid
from types import SimpleNamespace

import pytest

from vault_fixtures import MNEMONIC_WORDS, PASSPHRASE, SCOPE, connect, meta_row, oracle, unlock_cheap_vault

WORDS = " ".join(MNEMONIC_WORDS[300:312])
NEW = "Copper kettles whistle at 0600!"


@pytest.fixture
def vault(host):
    """An unlocked version-1 vault with cheap wraps and one item; nothing staged from the cloud."""
    vault_id, dek = unlock_cheap_vault(host, WORDS, keep_staged=False)
    item = host.call("vault_put_item", {"item": {"type": "note", "name": "n", "data": {"secret": "s3"}}})
    return SimpleNamespace(host=host, vault_id=vault_id, dek=dek, item=item["id"],
                           dir=host.data_dir / "users" / "_local")


def block_of(host):
    return json.loads(meta_row(host)["kdf"])


def verify(host, secret):
    return host.call("vault_verify_secret", {"secret": secret}, timeout=60)


def change(host, current, nxt, confirm=None, rotate=False):
    return {"current": current, "next": nxt, "confirm": nxt if confirm is None else confirm, "rotateRecovery": rotate}


def test_master_change_refusals_and_success(vault):
    host = vault.host
    assert host.error_of("vault_master_change", change(host, "wrong one", NEW), timeout=60) == "bad_passphrase"
    assert host.error_of("vault_master_change", change(host, PASSPHRASE, NEW, "other"), timeout=60) == \
        "passphrase_mismatch"
    assert block_of(host)["epoch"] == 1

    assert host.call("vault_master_change", change(host, WORDS, NEW), timeout=120) == \
        {"words": None, "recoveryHandle": None}
    host.wait_event("vault:master-changed", lambda p: p == {"op": "change"})
    block = block_of(host)
    assert block["epoch"] == 2 and block["v"] == 1
    assert oracle.open_wrap(vault.vault_id, "pass", 1, 1, block["wraps"]["pass"], NEW) == vault.dek
    assert verify(host, PASSPHRASE) is False
    assert verify(host, WORDS) is True
    assert host.call("vault_status")["unlocked"] is True


def test_recovery_rotation_prepared_committed_and_spent(vault):
    host = vault.host
    result = host.call("vault_master_change", change(host, PASSPHRASE, NEW, rotate=True), timeout=120)
    assert len(result["words"]) == 12
    new_words = " ".join(result["words"])
    assert verify(host, WORDS) is True and verify(host, new_words) is False

    assert host.call("vault_master_recovery_commit", {"handle": result["recoveryHandle"]}, timeout=60) is None
    host.wait_event("vault:master-changed", lambda p: p == {"op": "rotateRecovery"})
    assert verify(host, new_words) is True and verify(host, WORDS) is False and verify(host, NEW) is True
    assert host.error_of("vault_master_recovery_commit", {"handle": result["recoveryHandle"]}) == "handle_expired"

    # A change after the prepare moves the block: the rotation no longer applies.
    again = host.call("vault_master_change", change(host, NEW, PASSPHRASE + "x", rotate=True), timeout=120)
    host.call("vault_master_change", change(host, PASSPHRASE + "x", NEW + "y"), timeout=120)
    assert host.error_of("vault_master_recovery_commit", {"handle": again["recoveryHandle"]}) == \
        "master_changed_elsewhere"


def test_rekey_of_a_local_vault(vault):
    host = vault.host
    with connect(host) as con:
        before_version = con.execute("SELECT version, updated_at FROM vault_items WHERE id = ?",
                                     (vault.item,)).fetchone()
    assert host.error_of("vault_master_rekey_commit", {"handle": str(uuid.uuid4())}) == "handle_expired"
    kit = host.call("vault_master_rekey_prepare", change(host, PASSPHRASE, NEW), timeout=120)
    assert len(kit["words"]) == 12 and kit["kdfMs"] == 0
    new_words = " ".join(kit["words"])
    old_snapshot = (vault.dir / "vault.snapshot.json").read_bytes()

    report = host.call("vault_master_rekey_commit", {"handle": kit["handle"]}, timeout=120)
    assert report == {"items": 1, "queued": 1, "keyEpoch": 2}
    host.wait_event("vault:master-changed", lambda p: p == {"op": "rekey", "keyEpoch": 2})

    block = block_of(host)
    assert block["v"] == 2 and block["epoch"] == 2
    new_dek = oracle.open_wrap(vault.vault_id, "pass", 2, 2, block["wraps"]["pass"], NEW)
    assert oracle.open_wrap(vault.vault_id, "recovery", 2, 2, block["wraps"]["recovery"], new_words) == new_dek
    assert block["keyCheck"] == oracle.key_check(vault.vault_id, new_dek)
    assert len(block["prev"]) == 1 and len(block["rekeyProof"]) == 1

    with connect(host) as con:
        row = con.execute("SELECT * FROM vault_items WHERE id = ?", (vault.item,)).fetchone()
    assert (row["version"], row["updated_at"]) == tuple(before_version)
    assert json.loads(oracle.open_sealed(new_dek, oracle.item_aad(vault.vault_id, vault.item), row["nonce"],
                                         row["data"]))["secret"] == "s3"

    copy = vault.dir / "vault.snapshot.pre-rekey.json"
    assert copy.read_bytes() == old_snapshot
    assert stat.S_IMODE(copy.stat().st_mode) == 0o600
    assert (vault.dir / "vault.snapshot.json").read_bytes() == (vault.dir / "vault.snapshot.json.bak").read_bytes()

    # The session went on under the new key; the new secrets open the vault.
    assert host.call("vault_get_item", {"id": vault.item})["data"]["secret"] == "s3"
    assert verify(host, new_words) is True and verify(host, PASSPHRASE) is False
    # A version-2 block changes its password only through a re-key.
    assert host.error_of("vault_master_change", change(host, NEW, NEW + "z"), timeout=60) == "vault_rekey_required"


def test_rekey_commit_leaves_the_database_to_other_callers(vault):
    """A re-key of 5,000 items opens and seals them with the database free:
    preference reads sent one after another while it runs each answer in
    well under a second, and the commit still re-seals every item."""
    host = vault.host
    now = int(time.time() * 1000)
    rows = []
    for i in range(4999):
        item_id = str(uuid.uuid4())
        sealed = oracle.seal(vault.dek, os.urandom(12), oracle.item_aad(vault.vault_id, item_id),
                             {"blob": "x" * 1000, "i": i})
        rows.append((item_id, SCOPE, vault.vault_id, "note", f"n{i}", "now", sealed["n"], sealed["c"], now))
    with connect(host) as con:
        con.executemany("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, nonce, "
                        "data, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
    kit = host.call("vault_master_rekey_prepare", change(host, PASSPHRASE, NEW), timeout=120)

    t0 = time.monotonic()
    commit = host.send("vault_master_rekey_commit", {"handle": kit["handle"]})
    slowest = 0.0
    reads_during = 0  # reads answered while the commit was still running
    while not host.answered(commit):
        started = time.monotonic()
        host.call("workspace_db_get_pref", {"workspaceId": "w", "key": "k"}, timeout=120)
        slowest = max(slowest, time.monotonic() - started)
        if not host.answered(commit):
            reads_during += 1
    answer = host.answer(commit, timeout=300)
    took = time.monotonic() - t0
    assert answer.get("ok") == {"items": 5000, "queued": 5000, "keyEpoch": 2}, answer
    # The order, not a figure: reads kept being answered while the commit
    # ran, and none waited for most of it (a read queued behind the whole
    # commit waits about `took`; one behind a write transaction waits for
    # that transaction only, whatever the machine's load).
    assert reads_during >= 2, f"only {reads_during} reads answered during a re-key of {took:.2f} s"
    assert slowest < took * 0.75, f"a preference read waited {slowest:.2f} s behind a re-key of {took:.2f} s"

    new_dek = oracle.open_wrap(vault.vault_id, "pass", 2, 2, block_of(host)["wraps"]["pass"], NEW)
    item_id = rows[-1][0]
    with connect(host) as con:
        row = con.execute("SELECT nonce, data FROM vault_items WHERE id = ?", (item_id,)).fetchone()
        queued = con.execute("SELECT COUNT(*) FROM outbox WHERE workspace_id = ? AND op = 'upsert'",
                             (SCOPE,)).fetchone()[0]
    assert json.loads(oracle.open_sealed(new_dek, oracle.item_aad(vault.vault_id, item_id), row["nonce"],
                                         row["data"]))["i"] == 4998
    assert queued == 5001  # every item and the meta record


def test_rekey_refusals(vault):
    host = vault.host
    host.call("vault_lock")
    assert host.error_of("vault_master_rekey_prepare", change(host, PASSPHRASE, NEW)) == "vault_locked"
    assert host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)["unlocked"] is True
    assert host.error_of("vault_master_rekey_prepare", change(host, "wrong one", NEW), timeout=60) == "bad_passphrase"
    with connect(host) as con:
        # A staged deletion: a drain applies it, so the re-key waits for it.
        con.execute("INSERT INTO vault_incoming (item_id, source, deleted, data, updated_at, received_at) "
                    "VALUES ('x', 'pull', 1, '{}', 1, 1)")
    assert host.error_of("vault_master_rekey_prepare", change(host, PASSPHRASE, NEW)) == "rekey_sync_pending"


def test_master_prepare_needs_an_unlocked_unprotected_vault(vault):
    host = vault.host
    args = {"passphrase": NEW, "confirm": NEW}
    assert host.error_of("vault_master_prepare", args) == "master_already_set"
    assert host.error_of("vault_master_commit", {"handle": str(uuid.uuid4())}) == "handle_expired"
    # Nothing staged from the cloud: nothing to adopt, and the session keeps its key.
    assert host.error_of("vault_adopt_rekey", {"secret": NEW}) == "bad_passphrase"
    assert host.call("vault_get_item", {"id": vault.item})["data"]["secret"] == "s3"
    host.call("vault_lock")
    assert host.error_of("vault_master_prepare", args) == "vault_locked"
    assert host.error_of("vault_adopt_rekey", {"secret": NEW}) == "vault_locked"
