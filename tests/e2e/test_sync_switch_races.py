"""Work that an account switch overtakes: a scope registered while the
switch runs, and a bootstrap whose reply arrives after it. One account's
data must never reach the other account's cloud or database."""
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from cloud_fixtures import cloud  # noqa: E402,F401

SQLITE = shutil.which("sqlite3")
pytestmark = pytest.mark.skipif(SQLITE is None, reason="sqlite3 tool not installed")

USERS = Path("data") / "com.zolvet.app" / "users"


def sql(db: Path, script: str) -> str:
    return subprocess.run([SQLITE, str(db)], input=script, capture_output=True, text=True, check=True).stdout


def auth(cloud, user, token):
    return {"token": token, "baseUrl": cloud.base_url, "clientId": "dev1", "userId": user}


def drain_status_events(h):
    while True:
        try:
            h.wait_event("sync:status", timeout=0)
        except TimeoutError:
            return


def cloud_ids(cloud, kind, ident):
    with cloud.lock:
        scope = cloud.scopes.get((kind, ident))
        return set() if scope is None else {key[1] for key in scope.records}


def test_a_scope_registered_during_a_switch_never_syncs_with_the_old_identity(start_host, tmp_path, cloud):
    cloud.add_token("tok2", "u2")
    cloud.seed("personal", "u1", "collections", "a-secret", fields={"set": {"name": "A only"}, "unset": []})
    h = start_host(home=tmp_path)
    h.call("sync_set_auth", auth(cloud, "u2", "tok2"))  # creates u2's database
    h.call("sync_set_auth", auth(cloud, "u1", "tok"))
    b_db = tmp_path / USERS / "u2" / "zolvet.db"

    for i in range(20):
        # u2's database is closed while u1's is open: queue one of u2's changes.
        sql(b_db, "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) "
                  f"VALUES ('personal:u2', 'collections', 'b{i}', 'upsert', '{{\"set\":{{\"n\":{i}}},\"unset\":[]}}', "
                  f"NULL, {i + 1});")
        drain_status_events(h)
        switching = h.send("sync_set_auth", auth(cloud, "u2", "tok2"))
        registering = h.send("sync_register_personal", {"scopeId": "personal:u2"})
        assert h.answer(registering) == {"id": registering, "ok": None}
        assert h.answer(switching) == {"id": switching, "ok": None}
        # A registration that came before the switch was stopped by it.
        h.call("sync_register_personal", {"scopeId": "personal:u2"})
        h.wait_event("sync:status", lambda p: p["workspaceId"] == "personal:u2" and p["state"] == "idle"
                     and p["pending"] == 0, timeout=60)

        assert not {x for x in cloud_ids(cloud, "personal", "u1") if x.startswith("b")}, f"round {i}"
        assert f"b{i}" in cloud_ids(cloud, "personal", "u2"), f"round {i}"
        assert sql(b_db, "SELECT id FROM collections WHERE id = 'a-secret';").strip() == "", f"round {i}"
        h.call("sync_set_auth", auth(cloud, "u1", "tok"))

    a_db = tmp_path / USERS / "u1" / "zolvet.db"
    assert sql(a_db, "SELECT COUNT(*) FROM outbox WHERE workspace_id = 'personal:u2';").strip() == "0"


def test_a_bootstrap_overtaken_by_a_switch_leaves_the_new_account_untouched(start_host, tmp_path, cloud):
    cloud.add_token("tok2", "u2")
    cloud.seed("workspace", "w1", "collections", "c1", fields={"set": {"name": "A's"}, "unset": []})
    cloud.scope("workspace", "w1").workspace = {"id": "uid-w1", "name": "A's workspace"}
    cloud.add_fault(method="GET", path="/workspaces/w1/sync/bootstrap", delay_ms=1000)
    h = start_host(home=tmp_path)
    h.call("sync_set_auth", auth(cloud, "u1", "tok"))

    bootstrapping = h.send("sync_bootstrap_cloud", {"workspaceId": "w1", "serverWorkspaceId": "w1"})
    deadline = time.monotonic() + 30
    while not any(r["path"] == "/workspaces/w1/sync/bootstrap" for r in cloud.logged()):
        assert time.monotonic() < deadline, "the bootstrap request never arrived"
        time.sleep(0.02)
    assert h.call("sync_set_auth", auth(cloud, "u2", "tok2")) is None
    answer = h.answer(bootstrapping)

    b_db = tmp_path / USERS / "u2" / "zolvet.db"
    assert sql(b_db, "SELECT COUNT(*) FROM workspaces WHERE id = 'w1';").strip() == "0"
    assert sql(b_db, "SELECT COUNT(*) FROM collections WHERE workspace_id = 'w1';").strip() == "0"
    assert sql(b_db, "SELECT COUNT(*) FROM device_prefs WHERE workspace_id = 'w1';").strip() == "0"
    assert h.error_of("sync_pull_now", {"workspaceId": "w1"}) == "workspace not registered with the sync engine"
    if "err" in answer:
        assert answer["err"].startswith("sync db target changed mid-operation")
    else:  # it finished before the switch: into A's file
        a_db = tmp_path / USERS / "u1" / "zolvet.db"
        assert sql(a_db, "SELECT name FROM workspaces WHERE id = 'w1';").strip() == "A's workspace"
