"""A lying cloud against the vault of a signed-in zolvet-host: an old record
served again under a new sequence and a later time, and records that can
never apply on the device, staged ahead of a re-key. The cloud is the fake
one (tests/support/fake_cloud.py); records are sealed and opened with the
independent oracle."""
import base64
import json
import os
import sqlite3
import time
import uuid

import pytest

from cloud_fixtures import cloud  # noqa: F401  (fixture)
from vault_fixtures import MNEMONIC_WORDS, PASSPHRASE, oracle, weak_block

WORDS = " ".join(MNEMONIC_WORDS[1200:1212])
SCOPE = "vault:u1"
NEW = "Copper kettles whistle at 0600!"


def recent_sign_in_token():
    """A sign-in with a second factor a moment ago, as a re-key asks for; the
    signature is never read."""
    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()
    return f"{part({'alg': 'none'})}.{part({'auth_time': int(time.time()), 'amr': ['pwd', 'mfa']})}.sig"


class Device:
    def __init__(self, host, db):
        self.host = host
        self.db = db

    def sql(self, statement, args=()):
        with sqlite3.connect(self.db, timeout=10) as con:
            return con.execute(statement, args).fetchall()

    def one(self, statement, args=()):
        rows = self.sql(statement, args)
        return rows[0][0] if rows else None

    def pull(self):
        self.host.call("sync_pull_now", {"workspaceId": SCOPE})


def join(start_host, home, cloud, vault_id, dek, client_id, register=True):  # noqa: F811
    """A device signed in to u1 (recently, with a second factor) whose
    synced vault, the given one, is unlocked and, unless told otherwise,
    registered with the sync engine."""
    token = recent_sign_in_token()
    cloud.add_token(token, "u1")
    h = start_host(home=home)
    h.call("sync_set_auth", {"token": token, "baseUrl": cloud.base_url, "clientId": client_id, "userId": "u1"})
    h.wait_event("sync:db-switched")
    d = Device(h, home / "data" / "com.zolvet.app" / "users" / "u1" / "zolvet.db")
    h.call("vault_status")
    block = weak_block(vault_id, dek, PASSPHRASE, WORDS)
    d.sql("INSERT INTO vault_device (key, value) VALUES ('scope_id', ?)", (SCOPE,))
    # Acknowledged: the unlock queues no meta record.
    d.sql("INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, sync_default, passkeys_enabled, "
          "settings_extra, updated_at, server_seq) VALUES (?, ?, 2, ?, 'on', 1, '{}', 1, 0)",
          (SCOPE, vault_id, json.dumps(block)))
    assert h.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)["unlocked"] is True
    if register:
        h.call("sync_register_vault", {"scopeId": SCOPE})
    return d


@pytest.fixture
def device(start_host, tmp_path, cloud):  # noqa: F811
    """A device joined to a new vault; gives (device, vault id, data key)."""
    vault_id, dek = str(uuid.uuid4()), os.urandom(32)
    return join(start_host, tmp_path, cloud, vault_id, dek, "dev-a"), vault_id, dek


def wait_until(check, what, nudge=None, timeout=120):
    deadline = time.monotonic() + timeout
    nudged = time.monotonic()
    while not check():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        if nudge and time.monotonic() - nudged > 1:
            nudge()
            nudged = time.monotonic()
        time.sleep(0.05)


def cloud_record(cloud, item_id):  # noqa: F811
    with cloud.lock:
        scope = cloud.scopes.get(("vault", "u1"))
        record = scope and scope.records.get(("vault_records", item_id))
        return None if record is None else json.loads(json.dumps(record))


def opened_data(dek, vault_id, item_id, record):
    payload = json.loads(record["data"]["payload"])
    return json.loads(oracle.open_sealed(dek, oracle.item_aad(vault_id, item_id), payload["n"], payload["c"]))


def until_not_pending(d, cmd, args, what):
    """Calls a re-key step until no staged or queued record of the device's
    own sync holds it back (a cycle may stage an echo of its own push);
    answers its value. Every other refusal fails the test."""
    deadline = time.monotonic() + 60
    while True:
        msg = d.host.answer(d.host.send(cmd, args), timeout=120)
        if "ok" in msg:
            return msg["ok"]
        assert msg["err"] == "rekey_sync_pending" and time.monotonic() < deadline, (what, msg)
        d.pull()
        time.sleep(0.2)


def sealed_record(key, vault_id, item_id, data):
    d = oracle.seal(key, os.urandom(12), oracle.item_aad(vault_id, item_id), data)
    m = oracle.seal(key, os.urandom(12), oracle.item_meta_aad(vault_id, item_id), {"type": "note", "name": item_id})
    return json.dumps({"v": 1, "n": d["n"], "c": d["c"], "mn": m["n"], "mc": m["c"]})


def test_an_old_record_served_again_later_does_not_roll_the_item_back(device, cloud):  # noqa: F811
    d, vault_id, dek = device
    h = d.host
    item = h.call("vault_put_item", {"item": {"type": "note", "name": "x", "data": {"v": "OLD"}}})
    x = item["id"]
    wait_until(lambda: (cloud_record(cloud, x) or {}).get("version") == 1, "the first push", nudge=d.pull)
    old = cloud_record(cloud, x)
    stamp = d.one("SELECT updated_at FROM vault_items WHERE id = ?", (x,))

    h.call("vault_put_item", {"item": {"id": x, "type": "note", "name": "x", "data": {"v": "NEW"}}})
    wait_until(lambda: (cloud_record(cloud, x) or {}).get("version") == 2, "the second push", nudge=d.pull)
    assert opened_data(dek, vault_id, x, cloud_record(cloud, x)) == {"v": "NEW"}

    # The cloud serves the first record again, byte for byte, under a new
    # sequence number and a time 5 s ahead of the edit.
    replayed = cloud.seed("vault", "u1", "vault_records", x, fields={"set": old["data"], "unset": []},
                          updated_at=int(time.time() * 1000) + 5000)
    assert replayed["data"]["payload"] == old["data"]["payload"]
    wait_until(lambda: d.one("SELECT server_seq FROM vault_items WHERE id = ?", (x,)) >= replayed["server_seq"] and
               d.one("SELECT COUNT(*) FROM vault_incoming") == 0, "the replay drained", nudge=d.pull)
    assert h.call("vault_get_item", {"id": x})["data"] == {"v": "NEW"}
    # The edit goes back to the cloud over the replay.
    wait_until(lambda: opened_data(dek, vault_id, x, cloud_record(cloud, x)) == {"v": "NEW"}, "NEW pushed again",
               nudge=d.pull)
    # What told the two apart: the envelope carries the row's own time, to
    # the millisecond.
    payload = json.loads(old["data"]["payload"])
    meta = json.loads(oracle.open_sealed(dek, oracle.item_meta_aad(vault_id, x), payload["mn"], payload["mc"]))
    assert meta["updatedAt"] == time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(stamp // 1000)) + \
        ".%03dZ" % (stamp % 1000)


def test_records_that_can_never_apply_do_not_block_a_rekey(device, cloud):  # noqa: F811
    d, vault_id, dek = device
    h = d.host
    item = h.call("vault_put_item", {"item": {"type": "note", "name": "n", "data": {"secret": "s3"}}})
    wait_until(lambda: d.one("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records'") == 0,
               "the item pushed", nudge=d.pull)
    stranger = os.urandom(32)
    junk = {
        "elsewhere": {"payload": sealed_record(dek, vault_id, "elsewhere", {}), "vault_id": str(uuid.uuid4())},
        "unkeyed": {"payload": sealed_record(stranger, vault_id, "unkeyed", {}), "vault_id": vault_id},
    }
    for item_id, fields in junk.items():
        cloud.seed("vault", "u1", "vault_records", item_id, fields={"set": fields, "unset": []})
    wait_until(lambda: d.one("SELECT COUNT(DISTINCT item_id) FROM vault_incoming") == 2, "the junk staged",
               nudge=d.pull)

    change = {"current": PASSPHRASE, "next": NEW, "confirm": NEW, "rotateRecovery": False}
    kit = until_not_pending(d, "vault_master_rekey_prepare", change, "the prepare")
    # More junk arrives between the prepare and the commit: no item payload at all.
    cloud.seed("vault", "u1", "vault_records", "garbage",
               fields={"set": {"payload": json.dumps({"v": 1}), "vault_id": vault_id}, "unset": []})
    wait_until(lambda: d.one("SELECT COUNT(DISTINCT item_id) FROM vault_incoming") == 3, "more junk staged",
               nudge=d.pull)
    report = until_not_pending(d, "vault_master_rekey_commit", {"handle": kit["handle"]}, "the commit")
    assert report["keyEpoch"] == 2
    assert h.call("vault_get_item", {"id": item["id"]})["data"] == {"secret": "s3"}
    # The junk stays staged, tried again on every pass. A pull also brings
    # back the new key block this device pushed; it drains on its own.
    only_junk = lambda: sorted(r[0] for r in d.sql("SELECT DISTINCT item_id FROM vault_incoming")) == \
        ["elsewhere", "garbage", "unkeyed"]  # noqa: E731
    wait_until(only_junk, "only the junk staged", nudge=d.pull)
    # The new key block came out of it; the password of a version-2 block
    # changes through another re-key, which the junk does not hold either.
    block = json.loads(d.one("SELECT kdf FROM vault_meta WHERE workspace_id = ?", (SCOPE,)))
    assert block["v"] == 2 and block["epoch"] == 2
    again = {"current": NEW, "next": NEW + "?", "confirm": NEW + "?", "rotateRecovery": False}
    kit = until_not_pending(d, "vault_master_rekey_prepare", again, "the second prepare")
    assert until_not_pending(d, "vault_master_rekey_commit", {"handle": kit["handle"]}, "the second commit") == \
        {**report, "keyEpoch": 3}
    wait_until(only_junk, "only the junk staged after the second re-key", nudge=d.pull)


def test_a_forged_meta_record_after_a_rekey_holds_back_no_later_rekey(device, cloud):  # noqa: F811
    d, vault_id, dek = device
    h = d.host
    item = h.call("vault_put_item", {"item": {"type": "note", "name": "n", "data": {"secret": "s4"}}})
    wait_until(lambda: d.one("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records'") == 0,
               "the item pushed", nudge=d.pull)
    change = {"current": PASSPHRASE, "next": NEW, "confirm": NEW, "rotateRecovery": False}
    kit = until_not_pending(d, "vault_master_rekey_prepare", change, "the prepare")
    until_not_pending(d, "vault_master_rekey_commit", {"handle": kit["handle"]}, "the commit")
    wait_until(lambda: (cloud_record(cloud, "__meta__") or {}).get("data", {}).get("payload") and
               d.one("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records'") == 0,
               "the new meta record pushed", nudge=d.pull)
    wait_until(lambda: d.one("SELECT COUNT(*) FROM vault_incoming") == 0, "the echo drained", nudge=d.pull)

    # The cloud serves the vault's meta record with one byte of its sealed
    # settings changed: no key opens it, and it never applies here.
    record = cloud_record(cloud, "__meta__")
    payload = json.loads(record["data"]["payload"])
    sealed = bytearray(base64.b64decode(payload["sc"]))
    sealed[0] ^= 1
    payload["sc"] = base64.b64encode(bytes(sealed)).decode()
    forged = cloud.seed("vault", "u1", "vault_records", "__meta__",
                        fields={"set": {**record["data"], "payload": json.dumps(payload)}, "unset": []})
    # Staged, maybe behind a late echo of this device's own record: the
    # newest row of the group decides, and the group stays.
    wait_until(lambda: d.one("SELECT COUNT(*) FROM vault_incoming WHERE item_id = '__meta__' AND server_seq = ?",
                             (forged["server_seq"],)) == 1, "the forgery staged", nudge=d.pull)
    again = {"current": NEW, "next": NEW + "?", "confirm": NEW + "?", "rotateRecovery": False}
    kit = until_not_pending(d, "vault_master_rekey_prepare", again, "the prepare past the forgery")
    report = until_not_pending(d, "vault_master_rekey_commit", {"handle": kit["handle"]}, "the commit past the forgery")
    assert report["keyEpoch"] == 3
    assert h.call("vault_get_item", {"id": item["id"]})["data"] == {"secret": "s4"}


def test_deletions_served_under_a_forged_time_remove_nothing_written_after_it(device, cloud):  # noqa: F811
    d, vault_id, dek = device
    h = d.host
    ids = [h.call("vault_put_item", {"item": {"type": "note", "name": f"n{i}", "data": {"i": i}}})["id"]
           for i in range(3)]
    wait_until(lambda: all((cloud_record(cloud, x) or {}).get("version") == 1 for x in ids), "the pushes",
               nudge=d.pull)
    # Every item deleted "at 1 ms".
    for x in ids:
        cloud.seed("vault", "u1", "vault_records", x, op="delete", updated_at=1)
    wait_until(lambda: all(not cloud_record(cloud, x)["deleted"] for x in ids), "the items pushed back",
               nudge=d.pull)
    for i, x in enumerate(ids):
        assert h.call("vault_get_item", {"id": x})["data"] == {"i": i}
        assert d.one("SELECT deleted FROM vault_items WHERE id = ?", (x,)) == 0
        assert opened_data(dek, vault_id, x, cloud_record(cloud, x)) == {"i": i}


def test_a_deletion_served_far_ahead_of_its_time_removes_no_edit_made_after_it(device, start_host, tmp_path,
                                                                             cloud):  # noqa: F811
    """Device A deletes X; device B, which has not heard of it yet, edits X
    after that; the cloud serves A's deletion stamped a year ahead."""
    a, vault_id, dek = device
    x = a.host.call("vault_put_item", {"item": {"type": "note", "name": "x", "data": {"v": "OLD"}}})["id"]
    wait_until(lambda: (cloud_record(cloud, x) or {}).get("version") == 1, "X pushed", nudge=a.pull)
    # B takes X over from the cloud's record; its sync starts later.
    b = join(start_host, tmp_path / "b", cloud, vault_id, dek, "dev-b", register=False)
    record = cloud_record(cloud, x)
    b.sql("INSERT INTO vault_incoming (item_id, source, deleted, data, vault_id, version, server_seq, updated_at, "
          "received_at) VALUES (?, 'pull', 0, ?, ?, ?, ?, ?, 1)",
          (x, record["data"]["payload"], vault_id, record["version"], record["server_seq"], record["updated_at"]))
    assert b.host.call("vault_sync_drain")["adopted"] == 1

    a.host.call("vault_delete_item", {"id": x})
    wait_until(lambda: cloud_record(cloud, x)["deleted"] and
               a.one("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records'") == 0,
               "the deletion pushed", nudge=a.pull)
    deleted_at = a.one("SELECT updated_at FROM vault_items WHERE id = ?", (x,))
    b.host.call("vault_put_item", {"item": {"id": x, "type": "note", "name": "x", "data": {"v": "B"}}})
    assert b.one("SELECT updated_at FROM vault_items WHERE id = ?", (x,)) > deleted_at
    year_ahead = int(time.time() * 1000) + 365 * 86400 * 1000
    cloud.seed("vault", "u1", "vault_records", x, op="delete", updated_at=year_ahead)

    b.host.call("sync_register_vault", {"scopeId": SCOPE})
    wait_until(lambda: b.one("SELECT COUNT(*) FROM vault_incoming") == 0 and
               b.one("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records'") == 0 and
               not cloud_record(cloud, x)["deleted"], "B's edit pushed", nudge=b.pull)
    assert b.one("SELECT deleted FROM vault_items WHERE id = ?", (x,)) == 0
    assert b.host.call("vault_get_item", {"id": x})["data"] == {"v": "B"}
    assert opened_data(dek, vault_id, x, cloud_record(cloud, x)) == {"v": "B"}


def test_a_version_taken_over_keeps_its_time_so_an_edit_made_after_it_elsewhere_wins(device, cloud):  # noqa: F811
    """Device A wrote "OLD" and, while the cloud failed it, "NEW" half a
    minute later; this device takes over "OLD" first, then "NEW" arrives."""
    d, vault_id, dek = device
    h = d.host
    x = str(uuid.uuid4())

    def sealed_at(data, at):
        text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(at)) + ".%03dZ" % (int(at * 1000) % 1000)
        n = oracle.seal(dek, os.urandom(12), oracle.item_aad(vault_id, x), data)
        m = oracle.seal(dek, os.urandom(12), oracle.item_meta_aad(vault_id, x),
                        {"type": "note", "name": "x", "updatedAt": text})
        return {"set": {"payload": json.dumps({"v": 1, "n": n["n"], "c": n["c"], "mn": m["n"], "mc": m["c"]}),
                        "vault_id": vault_id}, "unset": []}

    written = time.time() - 60
    cloud.seed("vault", "u1", "vault_records", x, fields=sealed_at({"v": "OLD"}, written),
               updated_at=int(written * 1000))
    wait_until(lambda: d.one("SELECT COUNT(*) FROM vault_items WHERE id = ?", (x,)) == 1 and
               d.one("SELECT COUNT(*) FROM vault_incoming") == 0, "OLD taken over", nudge=d.pull)
    assert h.call("vault_get_item", {"id": x})["data"] == {"v": "OLD"}
    newer = cloud.seed("vault", "u1", "vault_records", x, fields=sealed_at({"v": "NEW"}, written + 30),
                       updated_at=int((written + 30) * 1000))
    wait_until(lambda: d.one("SELECT server_seq FROM vault_items WHERE id = ?", (x,)) >= newer["server_seq"] and
               d.one("SELECT COUNT(*) FROM vault_incoming") == 0, "NEW drained", nudge=d.pull)
    assert h.call("vault_get_item", {"id": x})["data"] == {"v": "NEW"}
    # Nothing older went back over it.
    wait_until(lambda: d.one("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records'") == 0,
               "the outbox empty", nudge=d.pull)
    assert opened_data(dek, vault_id, x, cloud_record(cloud, x)) == {"v": "NEW"}


def sealed_at(key, vault_id, item_id, data, at):
    """An item payload sealed with the time `at` (seconds) in its metadata."""
    text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(at)) + ".%03dZ" % (int(at * 1000) % 1000)
    n = oracle.seal(key, os.urandom(12), oracle.item_aad(vault_id, item_id), data)
    m = oracle.seal(key, os.urandom(12), oracle.item_meta_aad(vault_id, item_id),
                    {"type": "note", "name": item_id, "updatedAt": text})
    return json.dumps({"v": 1, "n": n["n"], "c": n["c"], "mn": m["n"], "mc": m["c"]})


def test_a_sealed_deletion_served_again_deletes_no_other_item_and_no_later_version(device, cloud):  # noqa: F811
    """This device's own sealed deletion of X, taken from the cloud, served
    again: as the data of other items (live or deleted by the cloud under a
    forged time), and as X's newest record after X came back with a later
    version under the same id."""
    d, vault_id, dek = device
    h = d.host
    x, y, z = (h.call("vault_put_item", {"item": {"type": "note", "name": n, "data": {"n": n}}})["id"]
               for n in ("x", "y", "z"))
    wait_until(lambda: all((cloud_record(cloud, i) or {}).get("version") == 1 for i in (x, y, z)), "the pushes",
               nudge=d.pull)
    h.call("vault_delete_item", {"id": x})
    wait_until(lambda: cloud_record(cloud, x)["deleted"] and
               d.one("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records'") == 0,
               "the deletion pushed", nudge=d.pull)
    sealed = cloud_record(cloud, x)["data"]
    assert json.loads(sealed["payload"])["deleted"] is True

    # Another device writes X again, a second after the deletion.
    deleted_at = d.one("SELECT updated_at FROM vault_items WHERE id = ?", (x,))
    again = sealed_at(dek, vault_id, x, {"n": "x again"}, deleted_at / 1000 + 1)
    cloud.seed("vault", "u1", "vault_records", x, fields={"set": {"payload": again, "vault_id": vault_id},
                                                          "unset": []}, updated_at=deleted_at + 1000)
    wait_until(lambda: d.one("SELECT deleted FROM vault_items WHERE id = ?", (x,)) == 0 and
               d.one("SELECT COUNT(*) FROM vault_incoming") == 0, "X taken over again", nudge=d.pull)
    year_ahead = int(time.time() * 1000) + 365 * 86400 * 1000
    # Y gets X's deletion as its data; Z the same, then a delete over it.
    cloud.seed("vault", "u1", "vault_records", y, fields={"set": sealed, "unset": []}, updated_at=year_ahead)
    cloud.seed("vault", "u1", "vault_records", z, fields={"set": sealed, "unset": []}, updated_at=year_ahead)
    cloud.seed("vault", "u1", "vault_records", z, op="delete", updated_at=1)
    last = cloud.seed("vault", "u1", "vault_records", x, fields={"set": sealed, "unset": []}, updated_at=year_ahead)
    wait_until(lambda: d.one("SELECT COALESCE(MAX(server_seq), 0) FROM vault_items") >= last["server_seq"] or
               d.one("SELECT COUNT(*) FROM vault_incoming WHERE server_seq = ?", (last["server_seq"],)) == 1,
               "the replays pulled", nudge=d.pull)
    h.call("vault_sync_drain")
    for item_id, data in ((x, {"n": "x again"}), (y, {"n": "y"}), (z, {"n": "z"})):
        assert d.one("SELECT deleted FROM vault_items WHERE id = ?", (item_id,)) == 0, item_id
        assert h.call("vault_get_item", {"id": item_id})["data"] == data
    # X goes back over the replay; nothing of Y or Z is sent.
    wait_until(lambda: not cloud_record(cloud, x)["deleted"] and
               d.one("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records'") == 0 and
               d.one("SELECT COUNT(*) FROM vault_incoming WHERE item_id = ?", (x,)) == 0,
               "X pushed back", nudge=d.pull)
    assert opened_data(dek, vault_id, x, cloud_record(cloud, x)) == {"n": "x again"}


@pytest.mark.parametrize("case", ["deleted here", "deleted everywhere after it", "never held, deleted everywhere"])
def test_a_version_and_a_deletion_queued_here_are_ordered_by_time(device, start_host, tmp_path, cloud,
                                                                 case):  # noqa: F811
    """B, its sync off, deletes X (or deletes everywhere an X it never
    held); a version of X written elsewhere arrives. The later of the two
    stands on B and in the cloud once B's sync starts: a deletion that lost
    is not sent, one that won is."""
    a, vault_id, dek = device
    x = a.host.call("vault_put_item", {"item": {"type": "note", "name": "x", "data": {"v": "OLD"}}})["id"]
    wait_until(lambda: (cloud_record(cloud, x) or {}).get("version") == 1, "X pushed", nudge=a.pull)
    b = join(start_host, tmp_path / "b", cloud, vault_id, dek, "dev-b", register=False)

    def stage(record):
        b.sql("INSERT INTO vault_incoming (item_id, source, deleted, data, vault_id, version, server_seq, "
              "updated_at, received_at) VALUES (?, 'pull', 0, ?, ?, ?, ?, ?, 1)",
              (x, record["data"]["payload"], vault_id, record["version"], record["server_seq"],
               record["updated_at"]))

    if case == "never held, deleted everywhere":
        b.host.call("vault_sync_delete_everywhere", {"id": x, "confirm": True})
        written_at = b.one("SELECT created_at FROM outbox WHERE entity_id = ? AND op = 'delete'", (x,)) - 1000
    else:
        stage(cloud_record(cloud, x))
        assert b.host.call("vault_sync_drain")["adopted"] == 1
        b.host.call("vault_delete_item", {"id": x})
        written_at = b.one("SELECT updated_at FROM vault_items WHERE id = ?", (x,)) + 1
        if case == "deleted everywhere after it":
            while int(time.time() * 1000) <= written_at + 1:
                time.sleep(0.002)
            b.host.call("vault_sync_delete_everywhere", {"id": x, "confirm": True})
    later = sealed_at(dek, vault_id, x, {"v": "NEW"}, written_at / 1000)
    stage(cloud.seed("vault", "u1", "vault_records", x, fields={"set": {"payload": later, "vault_id": vault_id},
                                                                "unset": []}, updated_at=written_at))
    version_wins = case == "deleted here"
    assert b.host.call("vault_sync_drain")["adopted"] == (1 if version_wins else 0)
    assert b.one("SELECT COUNT(*) FROM vault_incoming") == 0
    if version_wins:
        assert b.host.call("vault_get_item", {"id": x})["data"] == {"v": "NEW"}
        assert b.sql("SELECT op FROM outbox WHERE entity_id = ?", (x,)) == []
    else:
        assert b.one("SELECT COUNT(*) FROM vault_items WHERE id = ? AND deleted = 0", (x,)) == 0
    b.host.call("sync_register_vault", {"scopeId": SCOPE})
    wait_until(lambda: b.one("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records'") == 0 and
               b.one("SELECT COUNT(*) FROM vault_incoming") == 0, "B's sync settled", nudge=b.pull)
    assert cloud_record(cloud, x)["deleted"] is not version_wins
    if version_wins:
        assert b.host.call("vault_get_item", {"id": x})["data"] == {"v": "NEW"}
        assert opened_data(dek, vault_id, x, cloud_record(cloud, x)) == {"v": "NEW"}
    else:
        assert b.one("SELECT COUNT(*) FROM vault_items WHERE id = ? AND deleted = 0", (x,)) == 0
