"""Signing in, registering scopes and syncing them through zolvet-host
against the fake cloud service; the account switch of sync_set_auth."""
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from cloud_fixtures import cloud  # noqa: E402,F401
from vault_fixtures import PASSPHRASE, bootstrap  # noqa: E402

SQLITE = shutil.which("sqlite3")
pytestmark = pytest.mark.skipif(SQLITE is None, reason="sqlite3 tool not installed")

USERS = Path("data") / "com.zolvet.app" / "users"


def sql(db: Path, script: str) -> str:
    return subprocess.run([SQLITE, str(db)], input=script, capture_output=True, text=True, check=True).stdout


def sign_in(h, cloud, user="u1", token="tok"):
    return h.call("sync_set_auth", {"token": token, "baseUrl": cloud.base_url, "clientId": "dev1", "userId": user})


def states_of(h, scope):
    return [e["payload"]["state"] for e in h.events("sync:status") if e["payload"]["workspaceId"] == scope]


def wait_state(h, scope, state, timeout=30):
    return h.wait_event("sync:status", lambda p: p["workspaceId"] == scope and p["state"] == state, timeout)


@pytest.mark.parametrize("cmd,args,error", [
    ("sync_register_workspace", {"workspaceId": "vault:abc", "serverWorkspaceId": "s"},
     "a 'vault:' scope belongs to sync_register_vault"),
    ("sync_register_personal", {"scopeId": "vault:"}, "a 'vault:' scope belongs to sync_register_vault"),
    ("sync_register_team", {"scopeId": "vault:x", "teamId": "t"}, "a 'vault:' scope belongs to sync_register_vault"),
    ("sync_register_vault", {"scopeId": "vault"}, "vault sync scope must start with 'vault:'"),
    ("sync_register_vault", {"scopeId": "Vault:abc"}, "vault sync scope must start with 'vault:'"),
    ("sync_pull_now", {"workspaceId": "nope"}, "workspace not registered with the sync engine"),
])
def test_registration_refusals(host, cmd, args, error):
    assert host.error_of(cmd, args) == error


def test_registered_scopes_without_identity_ask_for_sign_in(host):
    assert host.call("sync_register_vault", {"scopeId": "vault:"}) is None
    assert host.call("sync_register_workspace", {"workspaceId": "vaults:abc", "serverWorkspaceId": "s",
                                                  "mode": "Team"}) is None
    assert host.call("sync_register_workspace", {"workspaceId": "vaults:abc", "serverWorkspaceId": "t"}) is None
    wait_state(host, "vaults:abc", "auth_required")
    wait_state(host, "vault:", "auth_required")
    assert host.call("sync_pull_now", {"workspaceId": "vaults:abc"}) is None
    wait_state(host, "vaults:abc", "auth_required")
    assert host.call("sync_unregister_workspace", {"workspaceId": "vaults:abc"}) is None
    assert host.call("sync_unregister_workspace", {"workspaceId": "never"}) is None
    assert host.error_of("sync_pull_now", {"workspaceId": "vaults:abc"}) == \
        "workspace not registered with the sync engine"
    assert host.call("sync_set_active", {"active": False}) is None
    assert host.call("sync_set_active", {"active": True}) is None
    wait_state(host, "vault:", "auth_required")


def test_personal_scope_pushes_in_batches_then_pulls(start_host, tmp_path, cloud):
    h = start_host(home=tmp_path)
    sign_in(h, cloud)
    h.wait_event("sync:db-switched", lambda p: p == {"accountId": "u1"})
    assert h.close() == 0
    db = tmp_path / USERS / "u1" / "zolvet.db"
    rows = ",".join(f"('personal:u1', 'collections', 'c{i}', 'upsert', '{{\"set\":{{\"n\":{i}}},\"unset\":[]}}', "
                    f"NULL, {i})" for i in range(450))
    sql(db, "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) "
            f"VALUES {rows};")
    cloud.seed("personal", "u1", "collections", "remote1", fields={"set": {"name": "from cloud"}, "unset": []})

    h = start_host(home=tmp_path)
    sign_in(h, cloud)  # the account whose database is open: no switch
    assert h.call("sync_register_personal", {"scopeId": "personal:u1"}) is None
    wait_state(h, "personal:u1", "idle")
    assert h.events("sync:db-switched") == []
    pushes = [json.loads(r["body"]) for r in cloud.logged() if r["path"] == "/sync/personal/push"]
    assert [len(p["ops"]) for p in pushes] == [200, 200, 50]
    assert [r["query"] for r in cloud.logged() if r["path"] == "/sync/personal/pull"][:1] == ["since=0"]
    seen = states_of(h, "personal:u1")
    assert seen.index("pushing") < seen.index("pulling")  # the final "idle" was taken above
    status = h.call("sync_status", {"workspaceId": "personal:u1"})
    assert status["pending"] == 0 and status["pullCursor"] >= 451 and status["lastPullAt"] is not None


@pytest.mark.parametrize("token,base,state,error", [
    ("unknown", None, "auth_error", None),
    ("tok", "http://127.0.0.1:1", "offline", "offline: "),
])
def test_transport_failures_show_in_the_scope_state(host, cloud, token, base, state, error):
    host.call("sync_set_auth", {"token": token, "baseUrl": base or cloud.base_url, "clientId": "dev1",
                                "userId": "u1"})
    host.call("sync_register_personal", {"scopeId": "personal:u1"})
    event = wait_state(host, "personal:u1", state)
    if error is None:
        assert event["payload"]["lastError"] is None
    else:
        assert event["payload"]["lastError"].startswith(error)


def test_account_switch_and_sign_out(start_host, tmp_path, cloud):
    h = start_host(home=tmp_path)
    device = tmp_path / "data" / "com.zolvet.app" / "device.json"

    # Sign-out while the signed-out data is open: nothing to switch.
    assert h.call("sync_set_auth", {}) is None
    assert h.events("sync:db-switched") == [] and not device.exists()

    # An empty token is a sign-out too.
    h.call("sync_set_auth", {"token": "", "baseUrl": cloud.base_url, "clientId": "dev1", "userId": "u1"})
    assert h.events("sync:db-switched") == []

    sign_in(h, cloud, "u1")
    h.wait_event("sync:db-switched", lambda p: p == {"accountId": "u1"})
    assert device.read_text() == '{\n  "lastUserId": "u1"\n}'
    h.call("sync_register_personal", {"scopeId": "personal:u1"})
    wait_state(h, "personal:u1", "idle")

    # A refresh without userId keeps the account; an empty userId counts as none.
    h.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev1", "userId": ""})
    assert h.events("sync:db-switched") == []

    # Another account: the scope tasks of u1 stop, u2's database opens.
    sign_in(h, cloud, "u2")
    h.wait_event("sync:db-switched", lambda p: p == {"accountId": "u2"})
    assert device.read_text() == '{\n  "lastUserId": "u2"\n}'
    assert (tmp_path / USERS / "u2" / "zolvet.db").exists()
    assert h.error_of("sync_pull_now", {"workspaceId": "personal:u1"}) == \
        "workspace not registered with the sync engine"

    # baseUrl null: the database follows userId but no identity is kept.
    h.call("sync_set_auth", {"token": "tok", "baseUrl": None, "clientId": "dev1", "userId": "u1"})
    h.wait_event("sync:db-switched", lambda p: p == {"accountId": "u1"})
    h.call("sync_register_personal", {"scopeId": "personal:u1"})
    wait_state(h, "personal:u1", "auth_required")

    # Sign-out from an account: back to the signed-out data.
    assert h.call("sync_set_auth", {"token": None, "baseUrl": None, "clientId": None, "userId": None}) is None
    h.wait_event("sync:db-switched", lambda p: p == {"accountId": "_local"})
    assert device.read_text() == "{}"
    assert h.close() == 0


def test_failed_switch_leaves_the_engine_signed_out(start_host, tmp_path, cloud):
    h = start_host(home=tmp_path)
    sign_in(h, cloud, "u1")
    h.wait_event("sync:db-switched", lambda p: p == {"accountId": "u1"})
    # u2's "database" cannot be opened: the switch fails, u1 stays open.
    bad = tmp_path / USERS / "u2"
    bad.mkdir(parents=True)
    (bad / "zolvet.db").write_bytes(b"not a database at all, not even close" * 100)
    assert h.error_of("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev1",
                                        "userId": "u2"})
    # A refresh that names no account must not adopt u1's open database.
    h.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev1"})
    h.call("sync_register_personal", {"scopeId": "personal:u1"})
    wait_state(h, "personal:u1", "auth_required")
    assert not [r for r in cloud.logged() if r["path"].startswith("/sync/")]
    # Naming the account again signs in.
    sign_in(h, cloud, "u1")
    wait_state(h, "personal:u1", "idle")


def test_bootstrap_fills_a_workspace_from_the_cloud(start_host, tmp_path, cloud):
    h = start_host(home=tmp_path)
    args = {"workspaceId": "w1", "serverWorkspaceId": "srv1", "mode": "cloud"}
    assert h.error_of("sync_bootstrap_cloud", args) == "not authenticated (sync_set_auth first)"
    sign_in(h, cloud)
    h.wait_event("sync:db-switched")
    assert h.error_of("sync_bootstrap_cloud", dict(args, workspaceId="vault:u1")) == \
        "a 'vault:' scope belongs to sync_register_vault"
    assert cloud.logged() == []
    db = tmp_path / USERS / "u1" / "zolvet.db"
    sql(db, "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) "
            "VALUES ('w1', 'collections', 'local-only', 'upsert', '{\"set\":{},\"unset\":[]}', NULL, 1);")
    ws = cloud.scope("workspace", "srv1")
    ws.workspace = {"id": "uid1", "name": "Shared"}
    cloud.seed("workspace", "srv1", "collections", "c1", fields={"set": {"name": "C"}, "unset": []})
    cloud.seed("workspace", "srv1", "requests", "r1", fields={"set": {"name": "R"}, "unset": []})

    summary = h.call("sync_bootstrap_cloud", args)
    assert list(summary.items()) == [("collections", 1), ("requests", 1), ("environments", 0),
                                     ("variable_scopes", 0), ("schema_nodes", 0), ("extension_documents", 0)]
    assert sql(db, "SELECT COUNT(*) FROM outbox WHERE workspace_id = 'w1';").strip() == "0"
    assert sql(db, "SELECT key, value FROM device_prefs WHERE workspace_id = 'w1' ORDER BY key;").split() == \
        ["cloud_server_id|srv1", "cloud_workspace_uid|uid1"]
    assert sql(db, "SELECT name FROM workspaces WHERE id = 'w1';").strip() == "Shared"
    assert sql(db, "SELECT COUNT(*) FROM workspace_migrations WHERE workspace_id = 'w1';").strip() == "1"
    assert h.call("sync_status", {"workspaceId": "w1"})["pullCursor"] == 2
    # The scope is registered: its first cycle pulls after the bootstrap's cursor.
    wait_state(h, "w1", "idle")
    pulls = [r["query"] for r in cloud.logged() if r["path"] == "/workspaces/srv1/sync/pull"]
    assert pulls[:1] == ["since=2"]


def test_bootstrap_refusals_from_the_cloud(host, cloud):
    sign_in(host, cloud)
    host.wait_event("sync:db-switched")
    cloud.add_fault(method="GET", path="/workspaces/srv1/sync/bootstrap", status=404, count=1)
    error = host.error_of("sync_bootstrap_cloud", {"workspaceId": "w1", "serverWorkspaceId": "srv1"})
    assert error.startswith("server: 404 Not Found: ")


@pytest.mark.parametrize("max_seq,cursor", [("12.5", 0), ('"12"', 0), (None, 0), ("18446744073709551615", 0),
                                            ("9223372036854775807", 9223372036854775807), ("7", 7)])
def test_bootstrap_reads_max_seq_strictly(host, cloud, max_seq, cursor):
    sign_in(host, cloud)
    host.wait_event("sync:db-switched")
    body = '{"workspace": {"id": "u", "name": "n"}' + ("" if max_seq is None else f', "max_seq": {max_seq}') + "}"
    cloud.add_fault(method="GET", path="/workspaces/s/sync/bootstrap", status=200, body=body, count=1)
    host.call("sync_bootstrap_cloud", {"workspaceId": "w9", "serverWorkspaceId": "s"})
    assert host.call("sync_status", {"workspaceId": "w9"})["pullCursor"] == cursor


def test_bootstrap_stops_at_a_bad_entry(host, cloud):
    sign_in(host, cloud)
    host.wait_event("sync:db-switched")
    good = {"entity_type": "collections", "entity_id": "c1", "op": "upsert", "fields": {"set": {}, "unset": []},
            "version": 1, "server_seq": 1, "updated_at": 1}
    body = json.dumps({"max_seq": 5, "collections": [good], "requests": ["nope"]})
    cloud.add_fault(method="GET", path="/workspaces/s/sync/bootstrap", status=200, body=body, count=1)
    error = host.error_of("sync_bootstrap_cloud", {"workspaceId": "w9", "serverWorkspaceId": "s"})
    assert error.startswith("bad bootstrap entry: ")
    assert host.call("sync_status", {"workspaceId": "w9"})["pullCursor"] == 0  # no cursor after a bad entry


def test_an_account_switch_locks_the_vault(start_host, tmp_path, cloud):
    cloud.add_token("tok2", "u2")
    h = start_host(home=tmp_path)
    sign_in(h, cloud)
    h.wait_event("sync:db-switched")
    bootstrap(h)
    assert h.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)["unlocked"] is True
    sign_in(h, cloud, user="u2", token="tok2")
    h.wait_event("sync:db-switched", lambda p: p["accountId"] == "u2")
    # Back on u1's database, its vault asks for the password again.
    sign_in(h, cloud)
    h.wait_event("sync:db-switched", lambda p: p["accountId"] == "u1")
    status = h.call("vault_status")
    assert (status["initialized"], status["unlocked"]) == (True, False)
