"""Vault session services through zolvet-host: the settings, export tickets,
and locking on the session manager's suspend and screen-lock signals."""
import json
import re
import time

from logind_fixtures import logind  # noqa: F401
from vault_fixtures import PASSPHRASE, bootstrap, connect, meta_row, outbox

DEFAULTS = {"syncDefault": "on", "passkeysEnabled": True, "passkeyApproval": "app", "lockTimeoutMinutes": 60,
            "lockOnSuspend": True, "lockOnScreenLock": True}


def test_settings_read_defaults_then_write_and_sync_only_when_unlocked(host):
    assert host.call("vault_settings_get") == DEFAULTS
    assert meta_row(host) is None  # reading creates nothing

    # Refusals name the first failing key in a fixed order; nothing is written.
    for patch, error in ((None, "patch must be a JSON object"), ([], "patch must be a JSON object"),
                         ({"lockTimeoutMinutes": 1441}, "lockTimeoutMinutes must be an integer 0-1440 (0 = never)"),
                         ({"lockOnScreenLock": 1, "passkeyApproval": "App"},
                          'passkeyApproval must be "app" or "browser"')):
        assert host.error_of("vault_settings_set", {"patch": patch}) == error, patch
    assert host.error_of("vault_settings_set", {}).startswith("invalid args `patch`")
    assert meta_row(host) is None

    assert host.call("vault_settings_set", {"patch": {}}) == DEFAULTS  # creates the row
    bootstrap(host)
    queued = [tuple(r) for r in outbox(host)]
    locked = host.call("vault_settings_set", {"patch": {"syncDefault": "off", "lockOnSuspend": False}})
    assert locked == {**DEFAULTS, "syncDefault": "off", "lockOnSuspend": False}
    assert [tuple(r) for r in outbox(host)] == queued  # a locked vault queues no meta record
    assert json.loads(meta_row(host)["settings_extra"])["lockOnSuspend"] is False

    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    rev = meta_row(host)["rev"]
    host.call("vault_settings_set", {"patch": {"passkeyApproval": "browser", "lockTimeoutMinutes": 0}})
    assert meta_row(host)["rev"] == rev + 1
    assert [tuple(r) for r in outbox(host)] != queued  # the meta record is queued again
    assert host.call("vault_settings_get") == {**DEFAULTS, "syncDefault": "off", "lockOnSuspend": False,
                                              "passkeyApproval": "browser", "lockTimeoutMinutes": 0}
    assert not host.events("vault:locked")


def test_export_authorize_answers_a_ticket_only_for_the_secret(host):
    assert host.error_of("vault_export_authorize", {"secret": "x"}) == "vault_needs_bootstrap"
    kit = bootstrap(host)
    assert host.call("vault_export_authorize", {"secret": "not it"}, timeout=60) is None
    ticket = host.call("vault_export_authorize", {"secret": PASSPHRASE}, timeout=60)  # a locked vault is fine
    assert re.fullmatch(r"[0-9a-f]{64}", ticket)
    again = host.call("vault_export_authorize", {"secret": " ".join(kit["words"]).upper()}, timeout=60)
    assert re.fullmatch(r"[0-9a-f]{64}", again) and again != ticket


def unlocked(host):
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    assert host.call("vault_status")["unlocked"] is True


def test_suspend_and_screen_lock_follow_the_triggers(start_host, logind):
    host = start_host(env=logind.env())
    bootstrap(host)
    unlocked(host)
    # The host subscribes at start-up; raise the first suspend until it is heard.
    deadline = time.monotonic() + 20
    while True:
        logind.suspend(True)
        try:
            assert host.wait_event("vault:locked", timeout=0.5)["payload"] == {"reason": "suspend"}
            break
        except TimeoutError:
            assert time.monotonic() < deadline, "no lock on suspend"
    # Suspends raised by the retries may still be on their way: a screen lock
    # sent after them marks the point where they have all been handled.
    while True:
        host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
        logind.lock()
        if host.wait_event("vault:locked")["payload"] == {"reason": "screen_lock"}:
            break

    # Resume, unlock and false values lock nothing; the screen lock after them does.
    unlocked(host)
    logind.suspend(False)
    logind.unlock()
    logind.locked_hint(False)
    logind.lock()
    assert host.wait_event("vault:locked")["payload"] == {"reason": "screen_lock"}
    assert not host.events("vault:locked")

    # lockOnSuspend off: a suspend leaves the vault open; LockedHint true still locks.
    host.call("vault_settings_set", {"patch": {"lockOnSuspend": False}})
    unlocked(host)
    logind.suspend(True)
    logind.locked_hint(True)
    assert host.wait_event("vault:locked")["payload"] == {"reason": "screen_lock"}
    assert not host.events("vault:locked")

    # lockOnScreenLock off: both screen-lock forms pass; a suspend locks.
    logind.locked_hint(False)
    host.call("vault_settings_set", {"patch": {"lockOnSuspend": True, "lockOnScreenLock": False}})
    unlocked(host)
    logind.lock()
    logind.locked_hint(True)
    logind.suspend(True)
    assert host.wait_event("vault:locked")["payload"] == {"reason": "suspend"}
    assert not host.events("vault:locked")

    assert host.close() == 0


def test_keep_count_and_upload_kept_items(host):
    for cmd, args in (("vault_keep_on_device", {"ids": []}), ("vault_upload_kept", {})):
        assert host.error_of(cmd, args) == "vault_locked", cmd
    bootstrap(host)
    unlocked(host)
    ids = [host.call("vault_put_item", {"item": {"type": "note", "name": n, "data": {"text": n}}})["id"]
           for n in ("one", "two")]
    pending = {r["entity_id"] for r in outbox(host)}
    assert set(ids) <= pending
    assert host.call("vault_keep_on_device", {"ids": []}) == []
    host.wait_event("vault:changed", lambda p: p == {"id": ids[1], "op": "put"})
    assert host.call("vault_keep_on_device", {"ids": [ids[0], "unknown", ids[1]]}) == ids
    for i in ids:
        host.wait_event("vault:changed", lambda p, i=i: p == {"id": i, "op": "sync"})
    assert not {r["entity_id"] for r in outbox(host)} & set(ids)

    host.call("vault_delete_item", {"id": ids[1]})
    host.call("vault_lock")
    assert host.call("vault_cap_kept_count") == 1  # also locked; the deleted item left the list
    unlocked(host)
    assert host.call("vault_upload_kept") == [ids[0]]
    host.wait_event("vault:changed", lambda p: p == {"id": ids[0], "op": "sync"})
    assert ids[0] in {r["entity_id"] for r in outbox(host) if r["op"] == "upsert"}
    assert host.call("vault_cap_kept_count") == 0
    assert host.call("vault_upload_kept") == []


def secret_items(host):
    with connect(host) as con:
        return con.execute("SELECT id, name, sync_mode FROM vault_items WHERE item_type = 'custom' "
                           "AND deleted = 0 ORDER BY name").fetchall()


def test_secure_storage_set_get_delete_and_the_cap(host):
    ref = {"extensionId": "ext", "key": "k"}
    assert host.error_of("secure_storage_get", ref) == "vault_needs_bootstrap"
    bootstrap(host)
    for cmd, args in (("secure_storage_get", ref), ("secure_storage_set", {**ref, "value": "v"}),
                      ("secure_storage_delete", ref)):
        assert host.error_of(cmd, args) == "vault_locked", cmd
    unlocked(host)
    queued = [tuple(r) for r in outbox(host)]

    assert host.call("secure_storage_get", ref) is None  # leaves a null-valued item
    (item,) = secret_items(host)
    assert item["name"] == "__secret_b33df5f6_420fdf3fad93daa8682f9da60c54830a"
    assert item["sync_mode"] == "off"
    assert host.call("secure_storage_set", {**ref, "value": "s3cret"}) is None
    assert host.call("secure_storage_set", {**ref, "value": "s3cret-2"}) is None
    assert host.call("secure_storage_get", ref) == "s3cret-2"
    assert [tuple(r) for r in secret_items(host)] == [tuple(item)]  # updated in place
    assert host.call("secure_storage_get", {"extensionId": "other", "key": "k"}) is None
    assert host.call("secure_storage_delete", ref) is None
    assert host.call("secure_storage_get", ref) is None
    assert len(secret_items(host)) == 2
    assert [tuple(r) for r in outbox(host)] == queued  # secrets never queue for sync
    assert not host.events("vault:changed")

    # 256 items per account and extension, null-valued ones included.
    for i in range(255):  # with other/k read above: 256 in the group
        host.call("secure_storage_set", {"extensionId": "other", "key": f"k{i}", "value": "x"})
    assert len(secret_items(host)) == 257
    for cmd, args in (("secure_storage_set", {"extensionId": "other", "key": "new", "value": "x"}),
                      ("secure_storage_get", {"extensionId": "other", "key": "new"}),
                      ("secure_storage_delete", {"extensionId": "other", "key": "new"})):
        assert host.error_of(cmd, args) == "secure_storage_full", cmd
    assert host.call("secure_storage_set", {"extensionId": "other", "key": "k3", "value": "y"}) is None
    assert host.call("secure_storage_get", {"extensionId": "other", "key": "k3"}) == "y"
    assert host.call("secure_storage_set", {**ref, "value": "again"}) is None  # ext's own group
    assert host.call("secure_storage_get", ref) == "again"
