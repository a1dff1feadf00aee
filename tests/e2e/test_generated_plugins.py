"""Shell and plugin calls ("plugin:<part>|<command>") through zolvet-host:
the admission table, and the file-system plugin inside its scope."""
import os

import pytest

from conftest import HostError


def refused(cmd):
    return f"Command {cmd} not allowed by ACL"


def test_admission_by_window_and_table(host):
    assert host.call("plugin:app|version") == "1.1.3"
    assert host.call("plugin:app|name") == "Zolvet"
    for window in ["preview-1", "Main", "settings"]:
        assert host.error_of("plugin:app|version", window=window) == refused("plugin:app|version")
        assert host.error_of("plugin:fs|exists", {"path": "/"}, window=window) == refused("plugin:fs|exists")
    for cmd in ["plugin:clipboard|read_image", "plugin:opener|execute", "plugin:os|hostname",
                "plugin:window|set_title", "plugin:autostart|enable", "plugin:fs|copy_file", "plugin:nope|x"]:
        assert host.error_of(cmd) == refused(cmd)
    # Admitted by the table, not carried out by this program.
    for cmd in ["plugin:clipboard|read_text", "plugin:window|title", "plugin:opener|open"]:
        assert host.error_of(cmd) == f"Command {cmd} not found"
    # The program's own commands are not in the table and pass from any window.
    assert host.call("deep_link_take_pending", window="preview-1") == []


@pytest.fixture
def data(host):
    d = host.data_dir
    for sub in ["app-settings", "users/_local/workspace-mirror/repo/.git", "users/_local/scope-mirror/s1"]:
        (d / sub).mkdir(parents=True, exist_ok=True)
    (d / "device.json").write_text("{}")
    (d / "users/_local/zolvet.db").write_bytes(b"SQLite")
    return d


def test_file_round_trip_inside_the_interface_folders(host, data):
    settings = data / "app-settings"
    f = str(settings / "prefs.json")
    assert host.call("plugin:fs|write_text_file", {"path": f, "data": '{"theme":"dark"}'}) is None
    assert host.call("plugin:fs|exists", {"path": f}) is True
    assert host.call("plugin:fs|read_dir", {"path": str(settings)}) == [
        {"name": "prefs.json", "isDirectory": False, "isFile": True, "isSymlink": False}]
    # read_file has command scope 4 only (the outbox), but the global scope covers app-settings.
    assert bytes(host.call("plugin:fs|read_file", {"path": f})) == b'{"theme":"dark"}'
    assert host.call("plugin:fs|write_text_file", {"path": f, "data": "+1", "options": {"append": True}}) is None
    assert host.call("plugin:fs|read_text_file", {"path": f}) == '{"theme":"dark"}+1'

    nested = settings / "a" / "b"
    assert host.call("plugin:fs|mkdir", {"path": str(nested), "options": {"recursive": True}}) is None
    assert nested.is_dir()
    moved = str(nested / "moved.json")
    assert host.call("plugin:fs|rename", {"oldPath": f, "newPath": moved}) is None
    info = host.call("plugin:fs|stat", {"path": moved})
    assert info["isFile"] is True and info["size"] == 18
    assert host.call("plugin:fs|remove", {"path": str(settings / "a"), "options": {"recursive": True}}) is None
    assert not (settings / "a").exists()
    assert host.call("plugin:fs|exists", {"path": moved}) is False

    rid = host.call("plugin:fs|open", {"path": str(settings / "log.bin"),
                                       "options": {"write": True, "create": True}})
    assert host.call("plugin:fs|write", {"rid": rid, "data": [0, 1, 255]}) == 3
    assert host.call("plugin:resources|close", {"rid": rid}) is None
    assert (settings / "log.bin").read_bytes() == b"\x00\x01\xff"
    assert host.error_of("plugin:fs|write", {"rid": rid, "data": [1]}) == f"resource id {rid} is invalid"


def test_text_that_is_not_utf8_is_repaired(host, data):
    f = data / "app-settings" / "latin1.txt"
    f.write_bytes(b"caf\xe9")
    assert host.call("plugin:fs|read_text_file", {"path": str(f)}) == "caf\ufffd"


def test_protected_files_are_forbidden_and_untouched(host, data):
    cases = [
        ("plugin:fs|read_text_file", {"path": str(data / "device.json")}),
        ("plugin:fs|read_file", {"path": str(data / "users/_local/zolvet.db")}),
        ("plugin:fs|write_text_file", {"path": str(data / "users/_local/zolvet.db"), "data": "x"}),
        ("plugin:fs|remove", {"path": str(data / "device.json")}),
        ("plugin:fs|read_dir", {"path": str(data / "users")}),
        ("plugin:fs|exists", {"path": str(data / "users/_local/workspace-mirror/repo/.git")}),
        ("plugin:fs|read_text_file", {"path": "/etc/passwd"}),
        ("plugin:fs|write_text_file", {"path": str(data / "app-settings/../device.json"), "data": "x"}),
    ]
    for cmd, args in cases:
        assert host.error_of(cmd, args) == "forbidden path: " + args["path"], cmd
    rename = {"oldPath": str(data / "app-settings"), "newPath": str(data / "users/_local/x")}
    assert host.error_of("plugin:fs|rename", rename) == "forbidden path: " + rename["newPath"]
    assert (data / "device.json").read_text() == "{}"
    assert (data / "users/_local/zolvet.db").read_bytes() == b"SQLite"
    assert (data / "app-settings").is_dir()


def test_downloads_allow_whole_file_reads_and_writes_only(host, data):
    downloads = host.home / "Downloads"
    downloads.mkdir()
    f = downloads / "report.txt"
    f.write_text("numbers")
    assert host.call("plugin:fs|read_text_file", {"path": str(f)}) == "numbers"
    assert host.call("plugin:fs|write_file", {"path": str(downloads / "out.bin"), "data": [104, 105]}) is None
    assert (downloads / "out.bin").read_bytes() == b"hi"
    for cmd, args in [("plugin:fs|read_file", {"path": str(f)}), ("plugin:fs|exists", {"path": str(f)}),
                      ("plugin:fs|remove", {"path": str(f)}), ("plugin:fs|read_dir", {"path": str(downloads)}),
                      ("plugin:fs|read_text_file", {"path": str(downloads / ".netrc")})]:
        assert host.error_of(cmd, args) == "forbidden path: " + args["path"], cmd
    assert f.exists()


def test_bad_arguments_use_the_dispatcher_texts(host, data):
    assert host.error_of("plugin:fs|read_text_file", {}) == (
        "invalid args `path` for command `plugin:fs|read_text_file`: "
        "command plugin:fs|read_text_file missing required key path")
    err = host.error_of("plugin:fs|write_file", {"path": str(data / "app-settings/x"), "data": [256]})
    assert err.startswith("invalid args `data` for command `plugin:fs|write_file`")


def test_remove_and_rename_act_on_links_not_their_targets(host, data):
    proj = data / "app-settings" / "proj"
    (proj / "docs").mkdir(parents=True)
    (proj / "docs" / "keep.md").write_text("docs")
    (proj / "notes.txt").write_text("notes")
    (proj / "other.txt").write_text("other")
    links = {"notes-link": "notes.txt", "docs-link": "docs", "moved-link": "notes.txt", "onto-link": "other.txt",
             "slash-link": "docs", "dot-link": "docs"}
    for name, target in links.items():
        os.symlink(proj / target, proj / name)
    assert host.call("plugin:fs|remove", {"path": str(proj / "notes-link")}) is None
    for path in [str(proj / "docs-link"), str(proj / "slash-link") + "/", str(proj / "dot-link") + "/."]:
        assert host.call("plugin:fs|remove", {"path": path, "options": {"recursive": True}}) is None, path
        assert not os.path.lexists(path.rstrip("/.")), path
    assert host.call("plugin:fs|rename", {"oldPath": str(proj / "moved-link"),
                                          "newPath": str(proj / "renamed-link")}) is None
    # Renaming a file onto a link replaces the link, not the file it names.
    (proj / "new.txt").write_text("new")
    assert host.call("plugin:fs|rename", {"oldPath": str(proj / "new.txt"), "newPath": str(proj / "onto-link")}) is None
    assert (proj / "notes.txt").read_text() == "notes"
    assert (proj / "docs" / "keep.md").read_text() == "docs"
    assert (proj / "other.txt").read_text() == "other"
    assert not (proj / "notes-link").is_symlink() and not (proj / "docs-link").is_symlink()
    assert os.readlink(proj / "renamed-link") == str(proj / "notes.txt")
    assert not (proj / "onto-link").is_symlink() and (proj / "onto-link").read_text() == "new"
    # A link in scope that leads out of it stays untouchable, and so does its target.
    outside = host.home / "outside.txt"
    outside.write_text("outside")
    os.symlink(outside, proj / "out-link")
    for cmd, args in [("plugin:fs|remove", {"path": str(proj / "out-link")}),
                      ("plugin:fs|rename", {"oldPath": str(proj / "out-link"), "newPath": str(proj / "x")})]:
        assert host.error_of(cmd, args) == "forbidden path: " + str(proj / "out-link"), cmd
    assert outside.read_text() == "outside" and (proj / "out-link").is_symlink()
