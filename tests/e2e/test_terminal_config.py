"""The terminal settings file through zolvet-host: exact bytes on disk,
checks, size limits and what a load answers for a damaged file."""
import json
import stat

import pytest

LIMIT = 262_144


def config_path(host):
    return host.data_dir / "users" / "_local" / "terminal" / "config.json"


def pretty(doc):
    # Two blanks, ": " and "," line ends, characters outside ASCII as they are.
    return json.dumps(doc, indent=2, ensure_ascii=False)


def padded_doc(size, key="pad"):
    """A valid document whose pretty text is exactly `size` bytes."""
    doc = {"v": 1, key: ""}
    doc[key] = "a" * (size - len(pretty(doc).encode()))
    assert len(pretty(doc).encode()) == size
    return doc


def test_first_save_creates_the_file_with_pretty_text_and_load_keeps_order(host):
    assert host.call("terminal_config_load") is None
    doc = {"v": 1, "zeta": {"nested": [1, 2.5, None, True], "empty": {}, "list": []}, "alpha": "caf\u00e9 \u2014 ok"}
    assert host.call("terminal_config_save", {"config": doc}) is None
    path = config_path(host)
    assert path.read_bytes() == pretty(doc).encode()
    assert path.read_bytes().endswith(b"}")
    loaded = host.call("terminal_config_load")
    assert list(loaded) == ["v", "zeta", "alpha"] and loaded == doc
    assert [p.name for p in path.parent.iterdir()] == ["config.json"]  # no temporary file left


@pytest.mark.parametrize("config, error", [
    ({"v": 2}, "config_bad_version"),
    ({"v": "1"}, "config_bad_version"),
    ({"v": 1.0}, "config_bad_version"),
    ({}, "config_bad_version"),
    ([1], "config_not_object"),
    (None, "config_not_object"),
])
def test_save_refuses_what_is_not_a_version_1_object(host, config, error):
    assert host.error_of("terminal_config_save", {"config": config}) == error
    assert not config_path(host).exists()


def test_save_without_config_is_an_argument_error(host):
    assert host.error_of("terminal_config_save", {}) == (
        "invalid args `config` for command `terminal_config_save`: "
        "command terminal_config_save missing required key config")


def test_size_limit_applies_to_the_pretty_text(host):
    assert host.call("terminal_config_save", {"config": padded_doc(LIMIT)}) is None
    # Compact, this one is far below the limit; pretty, it is one byte over.
    doc = {"v": 1, "items": [0] * 30_000, "pad": ""}
    doc["pad"] = "a" * (LIMIT + 1 - len(pretty(doc).encode()))
    assert len(json.dumps(doc, separators=(",", ":"))) < LIMIT
    assert host.error_of("terminal_config_save", {"config": doc}) == "config_too_large"
    assert host.call("terminal_config_load")["pad"] == padded_doc(LIMIT)["pad"]


LOAD_CASES = {
    "exactly the limit": (lambda: pretty(padded_doc(LIMIT)), True),
    "one byte over": (lambda: pretty(padded_doc(LIMIT + 1)), False),
    "compact": (lambda: '{"v":1,"a":[1,2]}', True),
    "white space around": (lambda: ' \n{"v":1}\n\t ', True),
    "text after the object": (lambda: '{"v":1} x', False),
    "version 1.0": (lambda: '{"v":1.0}', False),
    "version 2": (lambda: '{"v":2}', False),
    "an array": (lambda: '[{"v":1}]', False),
    "cut short": (lambda: '{"v":1', False),
}


@pytest.mark.parametrize("case", LOAD_CASES)
def test_load_answers_null_for_a_damaged_file(host, case):
    make_text, loads = LOAD_CASES[case]
    text = make_text()
    path = config_path(host)
    path.parent.mkdir(parents=True)
    path.write_text(text, encoding="utf-8")
    got = host.call("terminal_config_load")
    assert (got == json.loads(text)) if loads else (got is None)


def test_a_file_where_the_folder_belongs(host):
    folder = config_path(host).parent
    folder.parent.mkdir(parents=True)
    folder.write_text("not a folder")
    err = host.error_of("terminal_config_save", {"config": {"v": 1}})
    assert err.startswith("config_mkdir: ") and len(err) > len("config_mkdir: "), err
    assert host.call("terminal_config_load") is None
    assert folder.read_text() == "not a folder"


def test_failed_save_keeps_the_previous_document(host):
    host.call("terminal_config_save", {"config": {"v": 1, "keep": True}})
    before = config_path(host).read_bytes()
    assert host.error_of("terminal_config_save", {"config": {"v": 1, "big": "x" * LIMIT}}) == "config_too_large"
    assert config_path(host).read_bytes() == before


def test_the_settings_are_private_from_the_first_save(host):
    assert host.call("terminal_config_save", {"config": {"v": 1, "env": {"TOKEN": "x"}}}) is None
    path = config_path(host)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
