"""The extensions' storage file and task board files through zolvet-host."""
import os
import threading

import pytest


@pytest.fixture
def host(start_host):
    return start_host()


def ext_dir(host, slug):
    return host.data_dir / "users" / "_local" / "extensions" / slug


def test_storage_round_trip(host):
    assert host.call("extension_storage_read", {"slug": "notes"}) is None
    assert host.call("extension_storage_write", {"slug": "notes", "data": '{"a":1,"long":"' + "x" * 100 + '"}'}) is None
    assert host.call("extension_storage_write", {"slug": "notes", "data": '{"a":2}'}) is None
    assert host.call("extension_storage_read", {"slug": "notes"}) == '{"a":2}'
    assert (ext_dir(host, "notes") / "storage.json").read_bytes() == b'{"a":2}'
    host.call("extension_storage_write", {"slug": "empty", "data": ""})
    assert host.call("extension_storage_read", {"slug": "empty"}) == ""


def test_storage_limit_and_slugs(host):
    limit = 1048576
    assert host.call("extension_storage_write", {"slug": "big", "data": "x" * limit}) is None
    for slug in ["big", "", "a/b"]:
        assert host.error_of("extension_storage_write", {"slug": slug, "data": "x" * (limit + 1)}) == \
            "Extension storage exceeds the 1 MiB limit"
    # Bytes count, not characters.
    assert host.error_of("extension_storage_write", {"slug": "big", "data": "€" * 400000}) == \
        "Extension storage exceeds the 1 MiB limit"
    assert len(host.call("extension_storage_read", {"slug": "big"})) == limit

    for slug in ["", ".", "..", "a/b", "a/", "a\\b", "C:x", "z:", "nul\u0000byte"]:
        assert host.error_of("extension_storage_write", {"slug": slug, "data": "{}"}) == "Invalid extension slug", slug
        assert host.error_of("extension_storage_read", {"slug": slug}) == "Invalid extension slug", slug
        assert host.error_of("task_board_list", {"slug": slug}) == "Invalid extension slug", slug
    for slug in ["with space", " lead", "trail ", "ext.", "...", "1:x", "ab:c"]:
        assert host.call("extension_storage_write", {"slug": slug, "data": slug}) is None, slug
        assert host.call("extension_storage_read", {"slug": slug}) == slug
        assert (ext_dir(host, slug) / "storage.json").exists()


def test_unreadable_storage_is_an_error(host):
    host.call("extension_storage_write", {"slug": "s", "data": "{}"})
    (ext_dir(host, "s") / "storage.json").write_bytes(b"\xff\xfe")
    assert host.error_of("extension_storage_read", {"slug": "s"}).startswith("Failed to read extension storage: ")


def test_concurrent_writes_never_leave_a_partial_file(host):
    contents = [chr(ord("a") + i) * 300000 for i in range(8)]
    ids = [host.send("extension_storage_write", {"slug": "race", "data": c}) for c in contents]
    ids += [host.send("task_board_write", {"slug": "race", "boardId": "b", "data": c}) for c in contents]
    for call_id in ids:
        answer = host.answer(call_id)
        assert "ok" in answer and answer["ok"] is None, answer
    folder = ext_dir(host, "race")
    assert (folder / "storage.json").read_text() in contents
    assert (folder / "boards" / "b.json").read_text() in contents
    assert not [p.name for p in folder.rglob("*.tmp")]


def test_board_round_trip_and_listing(host):
    assert host.call("task_board_list", {"slug": "task-manager"}) == []
    assert host.call("task_board_read", {"slug": "task-manager", "boardId": "x"}) is None
    assert host.call("task_board_delete", {"slug": "task-manager", "boardId": "x"}) is None

    host.call("task_board_write", {"slug": "task-manager", "boardId": " older ", "data": '{"id":"older"}'})
    host.call("task_board_write", {"slug": "task-manager", "boardId": "newer", "data": '{"id":"newer"}'})
    boards = ext_dir(host, "task-manager") / "boards"
    os.utime(boards / "older.json", ns=(1_000_000_000_123_456_789,) * 2)
    os.utime(boards / "newer.json", ns=(2_000_000_000_000_000_000,) * 2)
    assert host.call("task_board_read", {"slug": "task-manager", "boardId": "older"}) == '{"id":"older"}'

    # Only names ending in exactly ".json" with a stem count; folders too.
    for name in ["a.b.json", ".json", "c.JSON", "d.txt"]:
        (boards / name).write_text("{}")
    (boards / "dir.json").mkdir()
    os.utime(boards / "a.b.json", ns=(0, 0))
    os.utime(boards / "dir.json", ns=(0, 0))
    listed = host.call("task_board_list", {"slug": "task-manager"})
    assert listed[:2] == [{"id": "newer", "modifiedMs": 2_000_000_000_000},
                          {"id": "older", "modifiedMs": 1_000_000_000_123}]
    assert sorted(e["id"] for e in listed[2:]) == ["a.b", "dir"]
    assert all(e["modifiedMs"] == 0 for e in listed[2:])

    assert host.call("task_board_delete", {"slug": "task-manager", "boardId": "older"}) is None
    assert host.call("task_board_delete", {"slug": "task-manager", "boardId": "older"}) is None
    assert host.call("task_board_read", {"slug": "task-manager", "boardId": "older"}) is None
    assert boards.is_dir()


def test_board_limits_and_ids(host):
    limit = 16777216
    assert host.call("task_board_write", {"slug": "tm", "boardId": "big", "data": "x" * limit}) is None
    assert host.error_of("task_board_write", {"slug": "..", "boardId": "/", "data": "x" * (limit + 1)}) == \
        "Board data exceeds the 16 MiB limit"
    for board_id in ["", "   ", "a/b", "a\\b", "..", ".", "x" * 129]:
        for cmd in ["task_board_read", "task_board_delete"]:
            assert host.error_of(cmd, {"slug": "tm", "boardId": board_id}) == "Invalid script name", (cmd, board_id)
        assert host.error_of("task_board_write", {"slug": "tm", "boardId": board_id, "data": ""}) == \
            "Invalid script name"
    # The id is checked before the slug.
    assert host.error_of("task_board_read", {"slug": "..", "boardId": "a/b"}) == "Invalid script name"
    assert host.error_of("task_board_read", {"slug": "..", "boardId": "ok"}) == "Invalid extension slug"
    assert host.call("task_board_write", {"slug": "tm", "boardId": "x" * 128, "data": "{}"}) is None

    (ext_dir(host, "tm") / "boards" / "bad.json").write_bytes(b"\xc3\x28")
    assert host.error_of("task_board_read", {"slug": "tm", "boardId": "bad"}).startswith("Failed to read board: ")
    assert "bad" in [e["id"] for e in host.call("task_board_list", {"slug": "tm"})]


def test_argument_errors(host):
    assert host.error_of("extension_storage_write", {"slug": "s"}) == \
        "invalid args `data` for command `extension_storage_write`: command extension_storage_write missing required key data"
    assert host.error_of("task_board_write", {"slug": "s", "boardId": 3, "data": ""}) == \
        "invalid args `boardId` for command `task_board_write`: invalid type: integer `3`, expected a string"
