"""Saved SQL scripts in the account folder, through zolvet-host."""
import os
import stat

import pytest

LIMIT = 1048576


@pytest.fixture
def host(start_host):
    return start_host()


def folder(host, scope=None):
    base = host.data_dir / "users" / "_local" / "scripts" / "db"
    return base / scope if scope else base


def write(host, name, content, **extra):
    return host.call("db_script_write", {"name": name, "content": content, **extra})


def set_mtime(path, ms):
    os.utime(path, ns=(ms * 1_000_000, ms * 1_000_000))


def test_listing_shadows_shared_scripts_by_scope(host):
    assert host.call("db_scripts_list") == []
    assert host.call("db_scripts_list", {"scope": "proj"}) == []
    write(host, "q1", "select 1")
    write(host, "q1", "select 'scoped'", scope="proj")
    write(host, "q2", "select 2", scope="proj", meta={"tab": 2})
    set_mtime(folder(host) / "q1.sql", 1000)
    set_mtime(folder(host, "proj") / "q1.sql", 500)
    set_mtime(folder(host, "proj") / "q2.sql", 2000)
    assert host.call("db_scripts_list", {"scope": "proj"}) == [
        {"name": "q2", "modifiedMs": 2000, "meta": {"tab": 2}},
        {"name": "q1", "modifiedMs": 500, "meta": None},
    ]
    assert host.call("db_scripts_list") == [{"name": "q1", "modifiedMs": 1000, "meta": None}]


def test_listing_takes_only_sql_files(host):
    write(host, "good", "select 1", meta={"x": 1})
    base = folder(host)
    (base / "good.json").write_text("{not json")
    (base / "orphan.json").write_text("{}")
    (base / "x.SQL").write_text("")
    (base / "x.sql.txt").write_text("")
    (base / "y.sql").mkdir()
    names = sorted((e["name"], e["meta"]) for e in host.call("db_scripts_list"))
    assert names == [("good", None), ("y", None)]


def test_read_falls_back_to_the_shared_script(host):
    write(host, "shared", "select 'shared'")
    assert host.call("db_script_read", {"name": "shared", "scope": "proj"}) == "select 'shared'"
    assert host.error_of("db_script_read", {"name": "nowhere"}) == \
        "Failed to read script: No such file or directory"
    assert host.error_of("db_script_read", {"name": "nowhere", "scope": "proj"}) == \
        "Failed to read script: No such file or directory"


def test_write_limit_names_and_metadata(host):
    assert write(host, "big", "x" * LIMIT) is None
    assert host.error_of("db_script_write", {"name": "big", "content": "y" * (LIMIT + 1)}) == \
        "Script exceeds the 1 MiB limit"
    assert (folder(host) / "big.sql").read_text() == "x" * LIMIT

    write(host, "  report  ", "select 1")
    assert (folder(host) / "report.sql").read_text() == "select 1"
    write(host, "q.sql", "select 2")
    assert (folder(host) / "q.sql.sql").exists()
    for name in ["a/b", "a\\b", "..", ".", "", "   ", "n" * 129, "C:x"]:
        assert host.error_of("db_script_write", {"name": name, "content": "x"}) == "Invalid script name", name
        assert host.error_of("db_script_write", {"name": "ok", "content": "x", "scope": name}) == \
            "Invalid script name", name
    assert write(host, "n" * 128, "x") is None

    write(host, "m", "select 3", meta={"b": 1, "a": [1, {"c": None}]})
    assert (folder(host) / "m.json").read_text() == \
        '{\n  "b": 1,\n  "a": [\n    1,\n    {\n      "c": null\n    }\n  ]\n}'
    write(host, "m", "select 4", meta=None)
    assert not (folder(host) / "m.json").exists()
    assert [e["meta"] for e in host.call("db_scripts_list") if e["name"] == "m"] == [None]


def test_delete(host):
    write(host, "d", "shared", meta={})
    write(host, "d", "scoped", scope="s", meta={})
    assert host.call("db_script_delete", {"name": "d", "scope": "s"}) is None
    assert sorted(os.listdir(folder(host))) == ["s"]
    assert os.listdir(folder(host, "s")) == []
    assert host.call("db_script_delete", {"name": "never"}) is None
    assert host.error_of("db_script_delete", {"name": "../x"}) == "Invalid script name"


def test_scripts_are_private_and_replace_a_planted_link(host, tmp_path):
    write(host, "q", "select 1", meta={"a": 1}, scope="s")
    for path in (folder(host), folder(host, "s")):
        assert stat.S_IMODE(path.stat().st_mode) == 0o700
    for path in (folder(host, "s") / "q.sql", folder(host, "s") / "q.json"):
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
    # A name that is a link to a file elsewhere is replaced, not written through.
    outside = tmp_path / "outside.txt"
    outside.write_text("keep")
    (folder(host) / "evil.sql").symlink_to(outside)
    (folder(host) / "evil.json").symlink_to(outside)
    write(host, "evil", "select 2", meta={"b": 2})
    assert outside.read_text() == "keep"
    assert not (folder(host) / "evil.sql").is_symlink()
    assert host.call("db_script_read", {"name": "evil"}) == "select 2"


def test_reading_a_folder_fails_as_a_read(host):
    (folder(host) / "dir.sql").mkdir(parents=True)
    assert host.error_of("db_script_read", {"name": "dir"}).startswith("Failed to read script: ")
