"""Re-keys against ordinary use on two devices of one vault, through
zolvet-host on the fake cloud, which keeps the last write: a settings change
on a device that was idle across the other's re-key, and two re-keys of one
epoch made before either device saw the other's. The vault's key block only
moves forward, every device ends on one key, and nothing written meanwhile
is lost."""
import json
import os
import uuid

from cloud_fixtures import cloud  # noqa: F401  (fixture)
from test_vault_sync_lying_cloud import NEW, SCOPE, cloud_record, join, until_not_pending, wait_until
from vault_fixtures import PASSPHRASE

OTHER = "Seven quiet herons at dusk 2026!"


def cloud_block(cloud):  # noqa: F811
    record = cloud_record(cloud, "__meta__")
    return record and json.loads(record["data"]["payload"])["kdf"]


def local_block(d):
    return json.loads(d.one("SELECT kdf FROM vault_meta WHERE workspace_id = ?", (SCOPE,)))


def queued(d):
    return d.one("SELECT COUNT(*) FROM outbox WHERE entity_type = 'vault_records'")


def settled_cycle(d):
    """Runs one whole sync cycle of the device's vault scope and waits for
    its end."""
    while True:
        try:
            d.host.wait_event("sync:status", lambda p: p["workspaceId"] == SCOPE, timeout=0)
        except TimeoutError:
            break
    d.pull()
    d.host.wait_event("sync:status", lambda p: p["workspaceId"] == SCOPE and p["state"] not in ("pulling", "pushing"),
                      timeout=120)


def rekey(d, current, new):
    change = {"current": current, "next": new, "confirm": new, "rotateRecovery": False}
    kit = until_not_pending(d, "vault_master_rekey_prepare", change, "the prepare")
    return until_not_pending(d, "vault_master_rekey_commit", {"handle": kit["handle"]}, "the commit")


def two_devices(start_host, tmp_path, cloud):  # noqa: F811
    vault_id, dek = str(uuid.uuid4()), os.urandom(32)
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    a = join(start_host, tmp_path / "a", cloud, vault_id, dek, "dev-a")
    b = join(start_host, tmp_path / "b", cloud, vault_id, dek, "dev-b")
    return a, b


def test_a_settings_change_on_an_idle_device_never_undoes_a_rekey(start_host, tmp_path, cloud):  # noqa: F811
    a, b = two_devices(start_host, tmp_path, cloud)
    note = a.host.call("vault_put_item", {"item": {"type": "note", "name": "before", "data": {"t": 1}}})
    wait_until(lambda: b.one("SELECT COUNT(*) FROM vault_items WHERE id = ?", (note["id"],)) == 1, "B has the note",
               nudge=b.pull)
    assert rekey(a, PASSPHRASE, NEW)["keyEpoch"] == 2
    wait_until(lambda: (cloud_block(cloud) or {}).get("epoch") == 2 and queued(a) == 0, "A's re-key pushed",
               nudge=a.pull)

    # B was idle meanwhile; now the user changes a setting there.
    b.host.call("vault_settings_set", {"patch": {"passkeyApproval": "browser"}})
    wait_until(lambda: b.host.call("vault_sync_status")["rekey"] == "verified", "B sees the re-key", nudge=b.pull)
    settled_cycle(b)
    settled_cycle(a)
    # The cloud keeps A's block: B's record under the old key is held back
    # until B adopts, and A still holds its own.
    assert cloud_block(cloud)["epoch"] == 2
    assert local_block(a)["epoch"] == 2 and a.host.call("vault_sync_status")["rekey"] is None
    assert b.host.call("vault_sync_status")["rekey"] == "verified"
    assert b.one("SELECT COUNT(*) FROM outbox WHERE entity_id = '__meta__'") == 1

    assert b.host.error_of("vault_adopt_rekey", {"secret": PASSPHRASE}, timeout=120) == "bad_passphrase"
    assert b.host.call("vault_adopt_rekey", {"secret": NEW}, timeout=120) is None
    assert local_block(b)["keyCheck"] == local_block(a)["keyCheck"]
    # B's setting survives the adoption and reaches A under the new key.
    assert b.one("SELECT passkey_approval FROM vault_meta") == "browser"
    wait_until(lambda: queued(b) == 0, "B's meta record pushed", nudge=b.pull)
    assert cloud_block(cloud)["keyCheck"] == local_block(a)["keyCheck"]
    wait_until(lambda: a.one("SELECT passkey_approval FROM vault_meta") == "browser", "A takes B's setting",
               nudge=a.pull)
    later = b.host.call("vault_put_item", {"item": {"type": "note", "name": "after", "data": {"t": 2}}})
    wait_until(lambda: a.one("SELECT COUNT(*) FROM vault_items WHERE id = ?", (later["id"],)) == 1, "A has B's note",
               nudge=a.pull)
    assert a.host.call("vault_get_item", {"id": later["id"]})["data"] == {"t": 2}
    # A new device is refused the old password, and the old password no
    # longer opens the vault on either device.
    (tmp_path / "c").mkdir()
    c = start_host(home=tmp_path / "c")
    c.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev-c", "userId": "u1"})
    c.wait_event("sync:db-switched")
    assert c.error_of("vault_cold_start_unlock", {"secret": PASSPHRASE}, timeout=120) == "bad_passphrase"
    assert c.call("vault_cold_start_unlock", {"secret": NEW}, timeout=120)["unlocked"] is True
    for d in (a, b):
        d.host.call("vault_lock")
        assert d.host.error_of("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=120) == "bad_passphrase"
        assert d.host.call("vault_unlock_with_secret", {"secret": NEW}, timeout=120)["unlocked"] is True


def test_two_rekeys_of_one_epoch_end_on_one_key_with_nothing_lost(start_host, tmp_path, cloud):  # noqa: F811
    # B goes offline (stops syncing) once settled; A re-keys, then B does
    # too, before it saw A's.
    a, b = two_devices(start_host, tmp_path, cloud)
    wait_until(lambda: queued(b) == 0 and b.one("SELECT COUNT(*) FROM vault_incoming") == 0, "B settled",
               nudge=b.pull)
    b.host.call("sync_unregister_workspace", {"workspaceId": SCOPE})
    assert rekey(a, PASSPHRASE, NEW)["keyEpoch"] == 2
    wait_until(lambda: (cloud_block(cloud) or {}).get("epoch") == 2 and queued(a) == 0, "A's re-key pushed",
               nudge=a.pull)
    from_a = a.host.call("vault_put_item", {"item": {"type": "note", "name": "from A", "data": {"a": 1}}})
    wait_until(lambda: queued(a) == 0, "A's note pushed", nudge=a.pull)
    # Asked first, the cloud tells B of A's re-key; only a cloud that does
    # not answer lets B re-key the same epoch.
    change = {"current": PASSPHRASE, "next": OTHER, "confirm": OTHER, "rotateRecovery": False}
    assert b.host.error_of("vault_master_rekey_prepare", change, timeout=120) == "rekey_sync_pending"
    cloud.add_fault(method="GET", path="/sync/vault/meta", status=503)
    assert rekey(b, PASSPHRASE, OTHER)["keyEpoch"] == 2
    from_b = b.host.call("vault_put_item", {"item": {"type": "note", "name": "from B", "data": {"b": 1}}})
    b.host.call("sync_register_vault", {"scopeId": SCOPE})

    # Both name the same winner, from the two blocks alone: the later
    # re-key, then the greater key check.
    rank = {d: (local_block(d)["epoch"], local_block(d).get("updatedAt", ""), local_block(d)["keyCheck"])
            for d in (a, b)}
    winner, loser = (a, b) if rank[a] > rank[b] else (b, a)
    password = {a: NEW, b: OTHER}
    wait_until(lambda: loser.host.call("vault_sync_status")["rekey"] == "verified", "the loser sees the winner",
               nudge=loser.pull)
    for _ in range(2):
        settled_cycle(winner)
        settled_cycle(loser)
    assert winner.host.call("vault_sync_status")["rekey"] is None
    assert cloud_block(cloud)["keyCheck"] == local_block(winner)["keyCheck"]
    assert loser.host.call("vault_sync_status")["rekey"] == "verified"

    assert loser.host.error_of("vault_adopt_rekey", {"secret": password[loser]}, timeout=120) == "bad_passphrase"
    assert loser.host.call("vault_adopt_rekey", {"secret": password[winner]}, timeout=120) is None
    assert local_block(a)["keyCheck"] == local_block(b)["keyCheck"]
    # What each side wrote under its own key reads on the other.
    wait_until(lambda: queued(loser) == 0, "the loser's items sent again under the winner's key", nudge=loser.pull)
    for d, item, data in ((b, from_a, {"a": 1}), (a, from_b, {"b": 1})):
        wait_until(lambda: "ok" in d.host.answer(d.host.send("vault_get_item", {"id": item["id"]})),
                   "the other side's note", nudge=d.pull)
        assert d.host.call("vault_get_item", {"id": item["id"]})["data"] == data
    assert cloud_block(cloud)["keyCheck"] == local_block(winner)["keyCheck"]
