"""A list of changes written in slices (a pulled page, a broadcast, a vault
page staged) against a writer that removes the scope's rows or its sync
state between two slices: the scope ends either whole, with the list's
cursor, or without the rows and without a cursor past them. A cursor past
rows the database does not hold would never fetch them again."""
import json
import os
import sqlite3
import sys
import time
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from cloud_fixtures import cloud, signed_in  # noqa: E402,F401
from vault_fixtures import PASSPHRASE, MNEMONIC_WORDS, weak_block  # noqa: E402

CHANGES = 60_000
SCOPE = "personal:u1"
VAULT = "vault:u1"
WORDS = " ".join(MNEMONIC_WORDS[300:312])


def changes(n, entity_type="collections"):
    def data(i):
        if entity_type == "vault_records":
            return {"payload": json.dumps({"v": 1, "n": "AAAA", "c": "AAAA"}), "vault_id": "v"}
        return {"name": f"n{i}"}
    return [{"entity_type": entity_type, "entity_id": f"c{i}", "version": 1, "server_seq": i, "updated_at": 1,
             "data": data(i)} for i in range(1, n + 1)]


def page(n, entity_type="collections"):
    return json.dumps({"changes": changes(n, entity_type), "max_seq": n, "has_more": False})


def query(db, sql, args=()):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as conn:
        return conn.execute(sql, args).fetchall()


def rows_and_cursor(db, scope):
    table = "vault_incoming" if scope.startswith("vault:") else "collections"
    where = "item_id LIKE 'c%'" if table == "vault_incoming" else "workspace_id = ? AND id LIKE 'c%'"
    rows = query(db, f"SELECT COUNT(*) FROM {table} WHERE {where}", () if table == "vault_incoming" else (scope,))
    cursor = query(db, "SELECT pull_cursor FROM sync_state WHERE workspace_id = ? AND target = 'cloud'", (scope,))
    return rows[0][0], cursor[0][0] if cursor else None


def wait_for_first_slice(db, scope, timeout=120):
    """Until the list's first slice is committed: its writing has begun."""
    deadline = time.monotonic() + timeout
    while rows_and_cursor(db, scope)[0] == 0:
        assert time.monotonic() < deadline, "no slice of the list was committed"
        time.sleep(0.005)


def assert_whole_or_gone(db, scope):
    rows, cursor = rows_and_cursor(db, scope)
    assert (rows, cursor) == (CHANGES, str(CHANGES)) or cursor in (None, "0"), (rows, cursor)


def enrolled_vault(db, host):
    """A vault enrolled as vault:u1 on this device, with a backup snapshot
    of one item, locked (so the staged rows stay staged)."""
    host.call("vault_status")
    vault_id = str(uuid.uuid4())
    with sqlite3.connect(db, timeout=10) as con:
        con.execute("INSERT INTO vault_device (key, value) VALUES ('scope_id', ?)", (VAULT,))
        con.execute("INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, sync_default, passkeys_enabled, "
                    "settings_extra, updated_at, server_seq) VALUES (?, ?, 2, ?, 'on', 1, '{}', 1, 0)",
                    (VAULT, vault_id, json.dumps(weak_block(vault_id, os.urandom(32), PASSPHRASE, WORDS))))
    assert host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=120)["unlocked"] is True
    host.call("vault_put_item", {"item": {"type": "note", "name": "kept", "sync": "off", "data": {}}})
    host.call("vault_lock")


# Writers that remove a scope's rows or sync state: the scope they write and
# their call.
WRITERS = {
    "wipe": (SCOPE, lambda h: h.call("workspace_db_wipe", {"workspaceId": SCOPE})),
    "import": (SCOPE, lambda h: h.call("workspace_db_import_snapshot",
                                       {"workspaceId": SCOPE, "snapshot": {"collections": [{"id": "mine"}]}})),
    "restore": (VAULT, lambda h: h.call("vault_restore_backup", {"secret": PASSPHRASE}, timeout=120)),
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_a_writer_between_two_slices_of_a_pulled_page(signed_in, cloud, writer):  # noqa: F811
    h, db = signed_in
    scope, call = WRITERS[writer]
    if scope == VAULT:
        enrolled_vault(db, h)
        cloud.add_fault(method="GET", path="/sync/vault/pull", body=page(CHANGES, "vault_records"))
        h.call("sync_register_vault", {"scopeId": VAULT})
    else:
        cloud.add_fault(method="GET", path="/sync/personal/pull", body=page(CHANGES))
        h.call("sync_register_personal", {"scopeId": SCOPE})
    wait_for_first_slice(db, scope)
    call(h)
    assert rows_and_cursor(db, scope)[0] < CHANGES  # the writer came between two slices
    h.wait_event("sync:status", lambda p: p["workspaceId"] == scope and p["state"] not in ("pulling", "pushing"),
                 timeout=300)
    assert_whole_or_gone(db, scope)
    if writer == "import":
        assert query(db, "SELECT COUNT(*) FROM collections WHERE id = 'mine'") == [(1,)]


@pytest.mark.parametrize("writer", ["wipe", "import"])
def test_a_writer_between_two_slices_of_a_broadcast(signed_in, writer):  # noqa: F811
    h, db = signed_in
    scope, call = WRITERS[writer]
    broadcast = h.send("sync_apply_broadcast", {"workspaceId": scope, "changes": changes(CHANGES)})
    wait_for_first_slice(db, scope)
    call(h)
    assert rows_and_cursor(db, scope)[0] < CHANGES
    # Not applied whole: the answer says so, and the scope's task (none
    # here) is the one to pull the rest.
    assert h.answer(broadcast, timeout=300)["ok"] is False
    assert_whole_or_gone(db, scope)
