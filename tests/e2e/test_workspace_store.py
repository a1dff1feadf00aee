"""The workspace store through zolvet-host: snapshots saved and loaded, the
outbox rows they leave, device preferences, wiping, the git mirror's
position and the legacy import, checked against the file with sqlite3."""
import json

import pytest

from workspace_fixtures import local_db, outbox, sql

WS = "ws-1"


def snapshot():
    return {
        "workspaceName": "Shop API",
        "collections": [
            {"id": "c1", "name": "Orders", "requests": [
                {"id": "r1", "method": "GET", "url": "/orders"},
                {"id": "r2", "method": "POST", "url": "/orders", "body": {"qty": 1}},
            ]},
            {"id": "c2", "name": "Users", "requests": [{"id": "r3", "method": "GET", "url": "/users"}]},
        ],
        "globalVariables": [{"key": "host", "value": "127.0.0.1"}],
        "workspaceVariables": [{"key": "token", "value": "t"}],
        "environments": [{"id": "e1", "name": "dev"}],
        "selectedEnvironmentId": "e1",
        "schemas": {"folders": [{"id": "f1", "name": "models"}], "items": [{"id": "i1", "folderId": "f1"}]},
    }


def save(host, snap, workspace_id=WS, **options):
    args = {"workspaceId": workspace_id, "snapshot": snap}
    if options:
        args["options"] = options
    return host.call("workspace_db_save_snapshot", args)


def load(host, workspace_id=WS):
    return host.call("workspace_db_load_snapshot", {"workspaceId": workspace_id})


def test_first_save_queues_every_row_in_order_and_a_resave_queues_nothing(host):
    assert save(host, snapshot()) is None
    rows = outbox(host, WS)
    assert [(r["entity_type"], r["entity_id"], r["op"], r["fields"], r["base_version"]) for r in rows] == [
        ("workspaces", WS, "upsert", '{"set":{"name":"Shop API"},"unset":[]}', None),
        ("collections", "c1", "upsert", '{"set":{"id":"c1","name":"Orders"},"unset":[]}', None),
        ("collections", "c2", "upsert", '{"set":{"id":"c2","name":"Users"},"unset":[]}', None),
        ("requests", "r1", "upsert", '{"set":{"id":"r1","method":"GET","url":"/orders"},"unset":[]}', None),
        ("requests", "r2", "upsert",
         '{"set":{"id":"r2","method":"POST","url":"/orders","body":{"qty":1}},"unset":[]}', None),
        ("requests", "r3", "upsert", '{"set":{"id":"r3","method":"GET","url":"/users"},"unset":[]}', None),
        ("environments", "e1", "upsert", '{"set":{"id":"e1","name":"dev"},"unset":[]}', None),
        ("variable_scopes", f"vs-global-{WS}", "upsert",
         '{"set":{"variables":[{"key":"host","value":"127.0.0.1"}]},"unset":[]}', None),
        ("variable_scopes", f"vs-workspace-{WS}", "upsert",
         '{"set":{"variables":[{"key":"token","value":"t"}]},"unset":[]}', None),
        ("schema_folders", "f1", "upsert", '{"set":{"id":"f1","name":"models"},"unset":[]}', None),
        ("schema_items", "i1", "upsert", '{"set":{"id":"i1","folderId":"f1"},"unset":[]}', None),
    ]
    seqs = [r["seq"] for r in rows]
    assert seqs == sorted(seqs)
    assert host.call("workspace_db_outbox_max_seq", {"workspaceId": WS}) == seqs[-1]

    # The same snapshot again, with members in another order: nothing changed.
    again = snapshot()
    again["collections"][0] = dict(reversed(list(again["collections"][0].items())))
    save(host, again)
    assert len(outbox(host, WS)) == len(rows)
    assert sql(host, "SELECT MAX(version) AS v FROM requests")[0]["v"] == 1


def test_load_gives_back_the_documented_object(host):
    empty = load(host, "nothing-here")
    assert json.dumps(empty) == json.dumps({
        "version": 1, "workspaceName": "", "collections": [], "globalVariables": [], "workspaceVariables": [],
        "environments": [], "selectedEnvironmentId": "", "schemas": {"folders": [], "items": []}})

    snap = snapshot()
    snap["version"] = 7
    save(host, snap)
    loaded = load(host)
    expected = snapshot()
    assert list(loaded) == ["version", "workspaceName", "collections", "globalVariables", "workspaceVariables",
                            "environments", "selectedEnvironmentId", "schemas"]
    assert loaded["version"] == 1
    for key in expected:
        assert loaded[key] == expected[key], key
    # Collections come back with their requests added last, members in stored order.
    assert list(loaded["collections"][0]) == ["id", "name", "requests"]
    assert list(loaded["collections"][1]["requests"][0]) == ["id", "method", "url"]


def test_new_rows_get_evenly_spaced_keys_and_changes_are_deltas(host):
    save(host, {"collections": [{"id": "a"}, {"id": "b"}, {"id": "c"}]})
    keys = sql(host, "SELECT id, sort_key FROM collections ORDER BY sort_key")
    assert [(k["id"], k["sort_key"]) for k in keys] == [("a", "F"), ("b", "U"), ("c", "j")]

    before = len(outbox(host, WS))
    # Reordering rewrites sort keys only: no outbox entry.
    save(host, {"collections": [{"id": "c"}, {"id": "a"}, {"id": "b"}]})
    assert len(outbox(host, WS)) == before
    assert [c["id"] for c in load(host)["collections"]] == ["c", "a", "b"]

    # A changed and a dropped member: one upsert carrying only the delta, with the old version.
    save(host, {"collections": [{"id": "c"}, {"id": "a", "name": "A"}, {"id": "b"}]})
    save(host, {"collections": [{"id": "c"}, {"id": "a"}]})
    rows = outbox(host, WS)[before:]
    assert [(r["entity_id"], r["op"], r["fields"], r["base_version"]) for r in rows] == [
        ("a", "upsert", '{"set":{"name":"A"},"unset":[]}', 1),
        ("a", "upsert", '{"set":{},"unset":["name"]}', 2),
        ("b", "delete", "null", 1),
    ]
    # The integer 1 and the float 1.0 are different values.
    save(host, {"collections": [{"id": "c", "n": 1}, {"id": "a"}]})
    n = len(outbox(host, WS))
    save(host, {"collections": [{"id": "c", "n": 1.0}, {"id": "a"}]})
    assert outbox(host, WS)[n:][0]["fields"] == '{"set":{"n":1.0},"unset":[]}'


def test_skip_empty_arrays_keeps_lists_the_snapshot_left_empty(host):
    save(host, snapshot())
    before = len(outbox(host, WS))
    empties = {"collections": [], "environments": [], "globalVariables": [], "workspaceVariables": [],
               "schemas": {"folders": [], "items": []}}
    save(host, empties, skipEmptyArrays=True)
    assert len(outbox(host, WS)) == before
    kept = load(host)
    for key in ["collections", "environments", "globalVariables", "workspaceVariables", "schemas"]:
        assert kept[key] == snapshot()[key], key

    assert host.error_of("workspace_db_save_snapshot", {"workspaceId": WS, "snapshot": {}, "options": 5}) == (
        "invalid args `options` for command `workspace_db_save_snapshot`: "
        "invalid type: integer `5`, expected struct SaveOptions")
    save(host, {"environments": []}, skipEmptyArrays=False)
    rows = outbox(host, WS)[before:]
    assert [(r["entity_type"], r["entity_id"], r["op"]) for r in rows] == [("environments", "e1", "delete")]
    assert load(host)["environments"] == []


def test_preferences_wipe_and_the_vault_refusal(host):
    assert host.call("workspace_db_get_pref", {"workspaceId": WS, "key": "k"}) is None
    host.call("workspace_db_set_pref", {"workspaceId": WS, "key": "k", "value": "1"})
    host.call("workspace_db_set_pref", {"workspaceId": WS, "key": "k", "value": "2"})
    assert host.call("workspace_db_get_pref", {"workspaceId": WS, "key": "k"}) == "2"
    host.call("workspace_db_set_pref", {"workspaceId": WS, "key": "k", "value": None})
    assert host.call("workspace_db_get_pref", {"workspaceId": WS, "key": "k"}) is None
    assert "invalid args `value` for command `workspace_db_set_pref`" in host.error_of(
        "workspace_db_set_pref", {"workspaceId": WS, "key": "k", "value": 5})

    save(host, snapshot())
    assert host.call("workspace_db_get_pref", {"workspaceId": WS, "key": "selectedEnvironmentId"}) == "e1"
    for scope in ["vault:", "vault:u1"]:
        assert host.error_of("workspace_db_wipe", {"workspaceId": scope}) == "refusing to wipe a vault scope"
    assert host.call("workspace_db_wipe", {"workspaceId": WS}) is None
    for table in ["workspaces", "collections", "requests", "outbox", "device_prefs", "variable_scopes"]:
        column = "id" if table == "workspaces" else "workspace_id"
        assert sql(host, f"SELECT COUNT(*) AS n FROM {table} WHERE {column} = '{WS}'")[0]["n"] == 0, table
    assert load(host)["selectedEnvironmentId"] == ""


def test_git_ack_only_grows_and_max_seq_counts_only_the_workspace(host):
    assert host.call("workspace_db_outbox_max_seq", {"workspaceId": "other"}) == 0
    save(host, snapshot())
    assert host.call("workspace_db_outbox_max_seq", {"workspaceId": "other"}) == 0

    host.call("workspace_db_git_ack", {"workspaceId": WS, "upToOutboxSeq": 5})
    first = sql(host, f"SELECT * FROM sync_state WHERE workspace_id = '{WS}'")
    assert len(first) == 1 and first[0]["target"] == "git" and first[0]["last_acked_outbox_seq"] == 5
    assert first[0]["pull_cursor"] is None and first[0]["status"] is None
    host.call("workspace_db_git_ack", {"workspaceId": WS, "upToOutboxSeq": 3})
    second = sql(host, f"SELECT * FROM sync_state WHERE workspace_id = '{WS}'")[0]
    assert second["last_acked_outbox_seq"] == 5
    assert second["last_push_at"] >= first[0]["last_push_at"]
    host.call("workspace_db_git_ack", {"workspaceId": WS, "upToOutboxSeq": 9})
    assert sql(host, f"SELECT last_acked_outbox_seq AS s FROM sync_state WHERE workspace_id = '{WS}'")[0]["s"] == 9
    # The acknowledgement removes nothing from the outbox.
    assert len(outbox(host, WS)) == 11


def test_import_and_external_snapshots(host):
    save(host, snapshot())
    assert host.call("workspace_db_import_snapshot", {"workspaceId": WS, "snapshot": snapshot()}) is None
    assert outbox(host, WS) == []
    assert load(host)["collections"] == snapshot()["collections"]

    # Merged like a local edit: only the changed request is queued.
    changed = snapshot()
    changed["collections"][0]["requests"][0]["url"] = "/orders/v2"
    host.call("workspace_db_apply_external_snapshot", {"workspaceId": WS, "snapshot": changed, "fullRebuild": False})
    assert [(r["entity_id"], r["fields"], r["base_version"]) for r in outbox(host, WS)] == [
        ("r1", '{"set":{"url":"/orders/v2"},"unset":[]}', 1)]

    # A full rebuild drops the pending changes and queues nothing.
    host.call("workspace_db_apply_external_snapshot", {"workspaceId": WS, "snapshot": snapshot(), "fullRebuild": True})
    assert outbox(host, WS) == []
    assert load(host)["collections"] == snapshot()["collections"]

    for bad in [None, 1, "true"]:
        args = {"workspaceId": WS, "snapshot": {}}
        if bad is not None:
            args["fullRebuild"] = bad
        assert host.error_of("workspace_db_apply_external_snapshot", args).startswith(
            "invalid args `fullRebuild` for command `workspace_db_apply_external_snapshot`: ")
    assert host.error_of("workspace_db_apply_external_snapshot", {"workspaceId": WS, "fullRebuild": True}) == (
        "invalid args `snapshot` for command `workspace_db_apply_external_snapshot`: "
        "command workspace_db_apply_external_snapshot missing required key snapshot")


def test_a_row_id_of_another_workspace_is_refused_and_the_import_leaves_the_old_rows(host):
    save(host, {"collections": [{"id": "shared", "owner": "A"}]}, workspace_id="A")
    save(host, {"collections": [{"id": "b1"}]}, workspace_id="B")
    err = host.error_of("workspace_db_save_snapshot",
                        {"workspaceId": "B", "snapshot": {"collections": [{"id": "shared", "owner": "B"}]}})
    assert err == "collections insert failed: row shared belongs to another workspace"
    err = host.error_of("workspace_db_import_snapshot",
                        {"workspaceId": "B", "snapshot": {"collections": [{"id": "shared"}]}})
    assert err == "collections insert failed: row shared belongs to another workspace"
    # Workspace A's row is untouched, and B keeps what it had before the failed import.
    assert sql(host, "SELECT workspace_id, data, version FROM collections WHERE id = 'shared'") == [
        {"workspace_id": "A", "data": '{"id":"shared","owner":"A"}', "version": 1}]
    assert [c["id"] for c in load(host, "B")["collections"]] == ["b1"]


def test_an_oversized_change_is_not_queued_but_saved_and_logged(start_host):
    host = start_host(env={"ZOLVET_LOG": "error"})
    big = {"id": "big", "body": "x" * 250_100}
    save(host, {"collections": [{"id": "c1", "requests": [big]}]})
    assert [r["entity_id"] for r in outbox(host, WS)] == ["c1"]
    assert load(host)["collections"][0]["requests"] == [big]
    host.close()
    stderr = host.proc.stderr.read()
    assert (f"sync: {WS}/requests/big outbox op is 250141 bytes, over the 250000-byte per-op cap \u2014 not queued."
            in stderr)


def legacy_snapshot():
    snap = snapshot()
    snap["version"] = 1
    return {k: snap[k] for k in ["version", "workspaceName", "collections", "globalVariables", "workspaceVariables",
                                  "environments", "selectedEnvironmentId", "schemas"]}


def test_legacy_import_backs_up_verifies_and_marks(host, tmp_path):
    old = tmp_path / "old-ws"
    (old / "requests").mkdir(parents=True)
    (old / "workspace.json").write_text('{"name": "Shop API"}')
    (old / "requests" / "r1.json").write_text("{}")

    assert host.call("workspace_db_is_migrated", {"workspaceId": WS}) is False
    backup = host.call("workspace_db_migrate_import",
                       {"workspaceId": WS, "snapshot": legacy_snapshot(), "backupSource": str(old)})
    pre_sync = local_db(host).parent / "backups" / "pre-sync"
    assert backup.startswith(str(pre_sync / f"{WS}-"))
    assert (pre_sync / backup.split("/")[-1] / "requests" / "r1.json").read_text() == "{}"
    assert (pre_sync / backup.split("/")[-1] / "workspace.json").exists()
    assert host.call("workspace_db_is_migrated", {"workspaceId": WS}) is True
    assert outbox(host, WS) == []
    assert load(host) == legacy_snapshot()

    # Already marked: answered with null, nothing else happens.
    backups_before = sorted(p.name for p in pre_sync.iterdir())
    assert host.call("workspace_db_migrate_import", {"workspaceId": WS, "snapshot": {}}) is None
    assert sorted(p.name for p in pre_sync.iterdir()) == backups_before

    # After a wipe the workspace can be imported again (no source: empty backup).
    host.call("workspace_db_wipe", {"workspaceId": WS})
    assert host.call("workspace_db_is_migrated", {"workspaceId": WS}) is False
    again = host.call("workspace_db_migrate_import", {"workspaceId": WS, "snapshot": legacy_snapshot()})
    assert list((pre_sync / again.split("/")[-1]).iterdir()) == []


@pytest.mark.parametrize("change, detail", [
    (lambda s: s.pop("version"), "version: expected missing != actual 1"),
    (lambda s: s["collections"][0].pop("requests"), "collections: expected len 2 != actual len 2"),
    (lambda s: s.update(selectedEnvironmentId=None), "selectedEnvironmentId: expected null != actual \"\""),
    (lambda s: s.update(extra=True), "snapshots differ (nested)"),
])
def test_legacy_import_refuses_a_snapshot_that_does_not_read_back(host, change, detail):
    snap = legacy_snapshot()
    change(snap)
    err = host.error_of("workspace_db_migrate_import", {"workspaceId": WS, "snapshot": snap})
    pre_sync = local_db(host).parent / "backups" / "pre-sync"
    (backup,) = list(pre_sync.iterdir())
    assert err == f"verify failed (backup kept at {backup}): verify mismatch \u2014 {detail}"
    assert host.call("workspace_db_is_migrated", {"workspaceId": WS}) is False


def test_legacy_import_refuses_a_workspace_id_that_is_not_a_folder_name(host):
    for bad in ["../escape", "a/b", "..", ""]:
        err = host.error_of("workspace_db_migrate_import", {"workspaceId": bad, "snapshot": legacy_snapshot()})
        assert "cannot name a backup folder" in err, bad
    assert not (local_db(host).parent / "escape").exists()
    assert sql(host, "SELECT COUNT(*) AS n FROM collections")[0]["n"] == 0
