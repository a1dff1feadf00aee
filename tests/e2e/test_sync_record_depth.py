"""One nesting bound for a record's data on both sides of the sync wire: the
deepest record a device may queue is one every other device's pull reads,
and a deeper one is refused where it is saved, on two devices of one account
on the fake cloud."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from cloud_fixtures import cloud  # noqa: E402,F401

SCOPE = "personal:u1"
EXT = "ext.deep"
DEEPEST = 124  # levels of the record's data, its own object counted


def nested(levels):
    """A data object of exactly `levels` levels."""
    value = 0
    for _ in range(levels - 1):
        value = [value]
    return {"x": value}


def device(start_host, tmp_path, cloud, name):
    h = start_host(home=tmp_path / name)
    h.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": name, "userId": "u1"})
    h.wait_event("sync:db-switched")
    h.call("sync_register_personal", {"scopeId": SCOPE})
    h.wait_event("sync:status", lambda p: p["workspaceId"] == SCOPE and p["state"] == "idle")
    return h


def upsert(h, record_id, data):
    return h.call("extension_records_upsert", {
        "workspaceId": SCOPE, "extensionId": EXT, "record": {"id": record_id, "record_type": "t", "data": data}})


def test_the_deepest_record_reaches_the_other_device_and_a_deeper_one_is_refused(start_host, tmp_path, cloud):
    a = device(start_host, tmp_path, cloud, "devA")
    refused = a.error_of("extension_records_upsert", {
        "workspaceId": SCOPE, "extensionId": EXT, "record": {"id": "r2", "record_type": "t", "data": nested(DEEPEST + 1)}})
    assert refused == f"too_deep: the record's data nests deeper than {DEEPEST} levels"
    assert a.call("extension_records_list", {"workspaceId": SCOPE, "extensionId": EXT}) == []
    assert upsert(a, "r1", nested(DEEPEST))["status"] == "queued"
    a.call("sync_pull_now", {"workspaceId": SCOPE})
    a.wait_event("sync:status", lambda p: p["workspaceId"] == SCOPE and p["state"] == "idle" and p["pending"] == 0)

    b = device(start_host, tmp_path, cloud, "devB")
    listed = b.call("extension_records_list", {"workspaceId": SCOPE, "extensionId": EXT})
    assert [r["id"] for r in listed] == ["r1"] and listed[0]["x"] == nested(DEEPEST)["x"]
    errors = [e for e in b.events("sync:status") if e["payload"]["workspaceId"] == SCOPE and e["payload"]["lastError"]]
    assert errors == []
