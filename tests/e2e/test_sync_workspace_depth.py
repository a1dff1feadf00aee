"""The nesting bound of a record's data holds for workspace rows too: a row
whose data nests deeper than every device's pull reads is refused where it is
saved, and the deepest one accepted reaches the other device of the account
on the fake cloud. A variable list is the row a save can nest deepest: its
data is the list under "variables"."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from cloud_fixtures import cloud  # noqa: E402,F401

SCOPE = "personal:u1"
DEEPEST = 124  # levels of a row's data, its own object counted


def variables(data_levels):
    """A variable list whose row data ({"variables": list}) nests exactly `data_levels` levels."""
    value = 0
    for _ in range(data_levels - 1):
        value = [value]
    return value


def device(start_host, tmp_path, cloud, name):
    h = start_host(home=tmp_path / name)
    h.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": name, "userId": "u1"})
    h.wait_event("sync:db-switched")
    h.call("sync_register_personal", {"scopeId": SCOPE})
    h.wait_event("sync:status", lambda p: p["workspaceId"] == SCOPE and p["state"] == "idle")
    return h


def variables_of(h):
    return h.call("workspace_db_load_snapshot", {"workspaceId": SCOPE}).get("workspaceVariables")


def save(h, snapshot):
    return {"workspaceId": SCOPE, "snapshot": snapshot}


def test_a_too_deep_row_is_refused_and_the_deepest_reaches_the_other_device(start_host, tmp_path, cloud):
    a = device(start_host, tmp_path, cloud, "devA")
    refused = a.error_of("workspace_db_save_snapshot", save(a, {
        "collections": [{"id": "c-deep", "name": "C", "requests": []}], "workspaceVariables": variables(DEEPEST + 1)}))
    assert refused == f"too_deep: the record's data nests deeper than {DEEPEST} levels"
    # Refused whole: the save kept nothing, and no op reaches the cloud (the
    # other device below sees only what the next save holds).
    snapshot = a.call("workspace_db_load_snapshot", {"workspaceId": SCOPE})
    assert not snapshot.get("workspaceVariables") and not snapshot.get("collections")

    a.call("workspace_db_save_snapshot", save(a, {"workspaceVariables": variables(DEEPEST)}))
    a.call("sync_pull_now", {"workspaceId": SCOPE})
    a.wait_event("sync:status", lambda p: p["workspaceId"] == SCOPE and p["state"] == "idle" and p["pending"] == 0)

    b = device(start_host, tmp_path, cloud, "devB")
    b.call("sync_pull_now", {"workspaceId": SCOPE})
    b.wait_event("sync:status", lambda p: p["workspaceId"] == SCOPE and p["state"] == "idle")
    assert variables_of(b) == variables(DEEPEST)
    assert not b.call("workspace_db_load_snapshot", {"workspaceId": SCOPE}).get("collections")
    errors = [e for e in b.events("sync:status") if e["payload"]["workspaceId"] == SCOPE and e["payload"]["lastError"]]
    assert errors == []
