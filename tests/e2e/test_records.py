"""Extension records through zolvet-host, with the sqlite3 tool reading the
account database: saves and their outbox rows, revisions, set replacement,
listings and the argument and size errors."""
import hashlib
import json

from records_fixtures import EXT, WS, records  # noqa: F401  (fixture)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def rev_of(value):
    canonical = json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    return hashlib.sha256(canonical.encode()).hexdigest()[:16]


def test_first_save_is_queued_with_full_fields_and_default_key(records):
    data = {"b": 1, "a": [True, None], "title": "Plan"}
    assert records.upsert({"id": "r1", "record_type": "doc", "data": data}) == {"status": "queued"}

    row = records.row("r1")
    assert row["workspace_id"] == WS and row["extension_id"] == EXT
    assert row["data"] == compact(data)
    assert (row["sort_key"], row["version"], row["deleted"], row["server_seq"]) == ("V", 1, 0, None)
    [op] = records.outbox("r1")
    assert op["op"] == "upsert" and op["entity_type"] == "extension_documents" and op["workspace_id"] == WS
    assert op["fields"] == '{"set":{"b":1,"a":[true,null],"title":"Plan","extension_id":"ext.docs","record_type":"doc"},"unset":[]}'
    assert op["base_version"] is None


def test_same_data_in_another_order_is_unchanged(records):
    records.upsert({"id": "r1", "record_type": "doc", "parent_id": "p", "sort_key": "k",
                    "data": {"a": 1, "b": {"x": [1, 2], "y": None}}})
    before = records.row("r1")
    # Extra members are ignored; an absent sort key keeps the stored one.
    again = {"id": "r1", "record_type": "doc", "parent_id": "p", "rev": "zzz", "updated_at": 5,
             "data": {"b": {"y": None, "x": [1, 2]}, "a": 1}}
    assert records.upsert(again) == {"status": "unchanged"}
    assert records.row("r1") == before
    assert len(records.outbox("r1")) == 1


def test_integer_and_float_differ(records):
    records.upsert({"id": "n", "record_type": "doc", "data": {"n": 1}})
    assert records.upsert({"id": "n", "record_type": "doc", "data": {"n": 1.0}}) == {"status": "queued"}
    first, second = records.outbox("n")
    assert second["fields"] == '{"set":{"n":1.0,"record_type":"doc"},"unset":[]}'
    assert second["base_version"] == 1 and records.row("n")["version"] == 2
    # A third change is based on the second version.
    records.upsert({"id": "n", "record_type": "doc", "parent_id": "p", "data": {"n": 1.0}})
    third = records.outbox("n")[2]
    assert third["fields"] == '{"set":{"record_type":"doc","parent_uid":"p"},"unset":[]}'
    assert third["base_version"] == 2


def test_device_scopes_stay_local(records):
    for ws in ["device:u1", "device:"]:
        assert records.upsert({"id": f"d-{ws}", "record_type": "doc", "data": {}}, ws=ws) == {"status": "local_only"}
        records.delete(f"d-{ws}", ws=ws)
        assert records.row(f"d-{ws}")["deleted"] == 1
    # Only the exact, case-sensitive prefix is device-local.
    assert records.upsert({"id": "D", "record_type": "doc", "data": {}}, ws="Device:u1") == {"status": "queued"}
    assert records.upsert({"id": "e", "record_type": "doc", "data": {}}, ws="deviceu1") == {"status": "queued"}
    assert [r["entity_id"] for r in records.outbox()] == ["D", "e"]


def big_record(record_id, payload_bytes):
    """A new record whose queued payload is exactly payload_bytes long."""
    def payload(text):
        return compact({"set": {"t": text, "extension_id": EXT, "record_type": "doc"}, "unset": []})
    filler = "x" * (payload_bytes - len(payload("")))
    assert len(payload(filler)) == payload_bytes
    return {"id": record_id, "record_type": "doc", "data": {"t": filler}}


def test_outbox_cap_boundary(records):
    assert records.upsert(big_record("at-cap", 250000)) == {"status": "queued"}
    assert len(records.outbox("at-cap")[0]["fields"]) == 250000

    assert records.upsert(big_record("over", 250001)) == {"status": "too_large", "bytes": 250001, "cap": 250000}
    assert records.row("over") is not None and records.outbox("over") == []

    # The compare-and-set save refuses it outright, also in a device scope.
    assert records.cas_error(big_record("cas-over", 250001)) == "too_large:250001:250000"
    assert records.cas_error(big_record("cas-over", 250001), ws="device:u1") == "too_large:250001:250000"
    assert records.row("cas-over") is None
    # The size is measured before the revision is compared.
    assert records.cas_error(big_record("at-cap", 250001), rev="0000000000000000") == "too_large:250001:250000"


def test_cap_counts_bytes_not_characters(records):
    record = big_record("utf8", 250000)
    record["data"]["t"] = "é" + record["data"]["t"][1:]   # one more byte, same characters
    assert records.upsert(record) == {"status": "too_large", "bytes": 250001, "cap": 250000}


def test_revisions_and_conflicts(records):
    data = {"b": 1, "a": [True, None]}
    assert records.cas({"id": "c1", "record_type": "doc", "data": data}) == rev_of(data)
    [meta] = records.list(meta=True)
    assert meta["rev"] == rev_of(data) == rev_of({"a": [True, None], "b": 1})

    new = {"b": 2}
    assert records.cas({"id": "c1", "record_type": "doc", "data": new}, rev=meta["rev"]) == rev_of(new)
    assert records.cas_error({"id": "c1", "record_type": "doc", "data": {"b": 3}}, rev=meta["rev"]) == \
        "conflict:" + rev_of(new)
    assert records.row("c1")["data"] == '{"b":2}'
    # No live row to compare with: the bare code.
    assert records.cas_error({"id": "none", "record_type": "doc"}, rev=rev_of(new)) == "conflict:"
    records.delete("c1")
    assert records.cas_error({"id": "c1", "record_type": "doc", "data": new}, rev=rev_of(new)) == "conflict:"
    assert records.cas_error({"id": "c2", "record_type": "doc"}, rev="") == "conflict:"


def test_ids_of_other_scopes_and_extensions_are_refused(records):
    records.upsert({"id": "shared", "record_type": "doc", "data": {"owner": "A"}})
    assert records.host.error_of("extension_records_upsert", {
        "workspaceId": "ws-2", "extensionId": EXT,
        "record": {"id": "shared", "record_type": "doc", "data": {"owner": "B"}}}) == "scope_mismatch:shared"
    # Another extension of the same scope must not take over the record either.
    assert records.host.error_of("extension_records_upsert", {
        "workspaceId": WS, "extensionId": "ext.other",
        "record": {"id": "shared", "record_type": "doc", "data": {"owner": "C"}}}) == "extension_mismatch:shared"
    assert records.cas_error({"id": "shared", "record_type": "doc"}, ext="ext.other") == "extension_mismatch:shared"
    row = records.row("shared")
    assert (row["workspace_id"], row["extension_id"], row["data"], row["version"]) == (WS, EXT, '{"owner":"A"}', 1)
    assert len(records.outbox("shared")) == 1


def test_deleting_tombstones_once(records):
    records.upsert({"id": "t", "record_type": "doc", "data": {"a": 1}})
    for _ in range(2):
        assert records.delete("t") is None
    assert records.delete("never-saved") is None
    assert records.delete("t", ext="ext.other") is None
    row = records.row("t")
    assert (row["deleted"], row["version"]) == (1, 2)
    ops = records.outbox("t")
    assert [(o["op"], o["fields"], o["base_version"]) for o in ops] == [("upsert", ops[0]["fields"], None),
                                                                          ("delete", "null", 1)]


def test_saving_a_tombstone_again_revives_it(records):
    record = {"id": "z", "record_type": "doc", "data": {"a": 1}}
    records.upsert(record)
    records.delete("z")
    assert records.upsert(record) == {"status": "queued"}
    row = records.row("z")
    assert (row["deleted"], row["version"]) == (0, 3)
    revive = records.outbox("z")[-1]
    assert revive["op"] == "upsert" and revive["base_version"] == 2
    assert revive["fields"] == '{"set":{"a":1,"extension_id":"ext.docs","record_type":"doc"},"unset":[]}'
    assert [r["id"] for r in records.list()] == ["z"]


def test_sync_scope_replaces_a_record_set(records):
    board = {"id": "b1", "record_type": "board", "data": {"title": "B"}}
    cards = [{"id": f"c{i}", "record_type": "card", "parent_id": "b1", "data": {"scope_id": "b1", "n": i}}
             for i in range(3)]
    other = {"id": "x", "record_type": "card", "data": {"scope_id": "b2"}}
    records.upsert(other)

    result = records.sync_scope("b1", [board, *cards])
    assert result == {"changed": 4, "results": [{"id": r["id"], "status": "queued"} for r in [board, *cards]]}
    # Nothing differs: nothing written, nothing to wake.
    assert records.sync_scope("b1", [board, *cards]) == {"changed": 0, "results": []}

    # c1 left out and c2 changed: one save, one tombstone with its delete op.
    changed = dict(cards[2], data={"scope_id": "b1", "n": 20})
    assert records.sync_scope("b1", [board, cards[0], changed]) == {
        "changed": 2, "results": [{"id": "c2", "status": "queued"}]}
    assert records.row("c1")["deleted"] == 1
    assert records.outbox("c1")[-1]["op"] == "delete"

    # An empty list tombstones the whole set, the root included, and nothing else.
    assert records.sync_scope("b1", []) == {"changed": 3, "results": []}
    assert records.sql("SELECT id FROM extension_documents WHERE deleted = 0") == [{"id": "x"}]


def test_sync_scope_rolls_back_on_error(records):
    records.upsert({"id": "elsewhere", "record_type": "doc", "data": {}}, ws="ws-2")
    before = records.outbox()
    assert records.error_of("extension_records_sync_scope", {
        "workspaceId": WS, "extensionId": EXT, "scopeId": "s",
        "records": [{"id": "s", "record_type": "root"}, {"id": "elsewhere", "record_type": "doc"}]}) == \
        "scope_mismatch:elsewhere"
    assert records.row("s") is None and records.outbox() == before


def test_listing_order_filters_and_forms(records):
    records.upsert({"id": "b", "record_type": "card", "data": {"scope_id": "root", "id": "own", "z": 1}})
    records.upsert({"id": "a", "record_type": "card", "data": [1, 2]})
    records.upsert({"id": "root", "record_type": "board", "sort_key": "A", "data": {"t": 1}})
    records.upsert({"id": "c", "record_type": "card", "parent_id": "root", "sort_key": "k", "data": {"scope_id": "root"}})
    records.upsert({"id": "gone", "record_type": "card", "data": {"scope_id": "root"}})
    records.delete("gone")
    records.upsert({"id": "foreign", "record_type": "card", "data": {}}, ext="ext.other")

    full = records.list()
    assert [r["id"] for r in full] == ["root", "a", "b", "c"]
    assert list(full[2].items()) == [("scope_id", "root"), ("id", "b"), ("z", 1), ("record_type", "card"),
                                     ("parent_id", None), ("sort_key", "V")]
    assert full[1] == {"id": "a", "record_type": "card", "parent_id": None, "sort_key": "V"}

    meta = records.list(meta=True)
    assert list(meta[1].keys()) == ["id", "record_type", "parent_id", "sort_key", "updated_at", "rev"]
    assert meta[1]["rev"] == rev_of([1, 2]) and isinstance(meta[1]["updated_at"], int)

    cases = [
        ({"recordType": "card"}, ["a", "b", "c"]),
        ({"scopeId": "root"}, ["root", "b", "c"]),
        ({"recordType": "card", "scopeId": "root"}, ["b", "c"]),
        ({"recordType": None, "scopeId": None}, ["root", "a", "b", "c"]),
        ({"recordType": ""}, []),
        ({"scopeId": ""}, []),
    ]
    for filters, expected in cases:
        assert [r["id"] for r in records.list(**filters)] == expected, filters
        assert [r["id"] for r in records.list(meta=True, **filters)] == expected, filters


def test_unreadable_stored_data(records):
    records.upsert({"id": "bad", "record_type": "doc", "data": {"a": 1}})
    records.sql("UPDATE extension_documents SET data = 'not json' WHERE id = 'bad'")
    assert records.list() == [{"id": "bad", "record_type": "doc", "parent_id": None, "sort_key": "V"}]
    assert records.list(meta=True)[0]["rev"] == ""
    assert records.cas_error({"id": "bad", "record_type": "doc"}, rev="") == "conflict:"


def test_record_input_forms_and_argument_errors(records):
    assert records.upsert(["arr", "doc"]) == {"status": "queued"}
    assert records.row("arr")["data"] == "null" and records.row("arr")["parent_id"] is None
    assert records.upsert(["arr5", "doc", "p", "k", {"v": 1}]) == {"status": "queued"}
    row = records.row("arr5")
    assert (row["parent_id"], row["sort_key"], row["data"]) == ("p", "k", '{"v":1}')

    prefix = "invalid args `{}` for command `{}`: "
    cases = [
        ("extension_records_delete", {"workspaceId": WS, "extensionId": EXT},
         prefix.format("recordId", "extension_records_delete")
         + "command extension_records_delete missing required key recordId"),
        ("extension_records_upsert", {"extensionId": EXT, "record": 5},
         prefix.format("workspaceId", "extension_records_upsert")
         + "command extension_records_upsert missing required key workspaceId"),
        ("extension_records_upsert", {"workspaceId": WS, "extensionId": EXT, "record": {"id": "x"}},
         prefix.format("record", "extension_records_upsert") + "missing field `record_type`"),
        ("extension_records_upsert", {"workspaceId": WS, "extensionId": EXT, "record": {"id": 1, "record_type": "d"}},
         prefix.format("record", "extension_records_upsert") + "invalid type: integer `1`, expected a string"),
        ("extension_records_upsert", {"workspaceId": WS, "extensionId": EXT, "record": ["x"]},
         prefix.format("record", "extension_records_upsert")
         + "invalid length 1, expected struct RecordInput with 5 elements"),
        ("extension_records_upsert", {"workspaceId": WS, "extensionId": EXT, "record": ["x", "d", None, None, 1, 2]},
         prefix.format("record", "extension_records_upsert") + "invalid length 6, expected fewer elements in array"),
        ("extension_records_sync_scope", {"workspaceId": WS, "extensionId": EXT, "scopeId": "s", "records": {}},
         prefix.format("records", "extension_records_sync_scope") + "invalid type: map, expected a sequence"),
    ]
    for cmd, args, expected in cases:
        assert records.error_of(cmd, args) == expected
    assert records.outbox("x") == []


def test_oversized_change_is_logged(start_host):
    from records_fixtures import RecordsHost
    records = RecordsHost(start_host(env={"ZOLVET_LOG": "error"}))
    assert records.upsert(big_record("huge", 250001))["status"] == "too_large"
    records.host.close()
    log = records.host.proc.stderr.read()
    assert ("[ERROR zolvet::sync::records] sync: ws-1/extension_documents/huge outbox op is 250001 bytes, over the "
            "250000-byte per-op cap \u2014 not queued. The local row is unaffected; the rest of this workspace's "
            "outbox keeps draining.") in log
