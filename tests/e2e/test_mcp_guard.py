"""The terminal guard's commands through zolvet-host: the allow-list, the
audit log, and the approval answers and session grants while no server runs."""
import json

import pytest


def mcp_dir(host):
    return host.data_dir / "users" / "_local" / "mcp"


def settings(host):
    return json.loads((mcp_dir(host) / "settings.json").read_text())


def test_allowlist_is_normalised_on_every_read_and_write(host):
    assert host.call("mcp_terminal_allowlist_get") == []
    entries = [
        {"id": " srv-1 ", "name": "n" * 250, "grantedAt": "2026-12-01T10:00:00Z"},
        {"id": "srv-1", "name": "second"},                 # the same id once trimmed: dropped
        {"id": "team:abc", "name": "team"},
        {"id": "a/b"}, {"id": "a\\b"}, {"id": "a..b"}, {"id": "   "}, {"id": "x" * 201},
        {"id": "y" * 200},
        {"id": "teamwork", "extra": 1},
        {"id": "wide", "name": "\u00e9" * 200, "grantedAt": None},
    ]
    expected = [
        {"id": "srv-1", "name": "n" * 200, "grantedAt": "2026-12-01T10:00:00Z"},
        {"id": "y" * 200, "name": "", "grantedAt": None},
        {"id": "teamwork", "name": "", "grantedAt": None},
        {"id": "wide", "name": "\u00e9" * 200, "grantedAt": None},
    ]
    assert host.call("mcp_terminal_allowlist_set", {"connections": entries}) == expected
    assert host.call("mcp_terminal_allowlist_get") == expected
    assert settings(host)["terminal"] == {"connections": expected}

    # An entry without an id refuses the call before anything is written.
    err = host.error_of("mcp_terminal_allowlist_set", {"connections": [{"name": "x"}]})
    assert err.startswith("invalid args `connections` for command `mcp_terminal_allowlist_set`"), err
    assert host.call("mcp_terminal_allowlist_get") == expected

    # A file edited by hand is answered normalised and kept raw until the next set.
    raw = settings(host)
    raw["terminal"]["connections"] = [{"id": "dup", "name": "a", "grantedAt": None},
                                      {"id": " dup", "name": "b", "grantedAt": None},
                                      {"id": "../etc", "name": "c", "grantedAt": None}]
    (mcp_dir(host) / "settings.json").write_text(json.dumps(raw))
    assert host.call("mcp_terminal_allowlist_get") == [{"id": "dup", "name": "a", "grantedAt": None}]
    assert len(settings(host)["terminal"]["connections"]) == 3
    assert host.call("mcp_terminal_allowlist_set", {"connections": []}) == []
    assert settings(host)["terminal"] == {"connections": []}


def line(kind, at, approval_id, **fields):
    record = {"kind": kind, "at": at, "approvalId": approval_id, "connId": "", "connName": "", "host": "",
              "username": "", "port": 0, "command": "", "decision": ""}
    record.update(fields)
    return json.dumps(record, separators=(",", ":"), ensure_ascii=False)


def test_audit_merges_both_generations_newest_first(host):
    assert host.call("mcp_terminal_audit") == {"entries": [], "unreadable": 0, "total": 0}
    folder = mcp_dir(host)
    folder.mkdir(parents=True, exist_ok=True)
    older = [line("decision", i, f"old-{i}", connId="c", decision="approved", serverPort=9, runMode="background")
             for i in range(60)]
    (folder / "terminal-audit.1.jsonl").write_text("\n".join(older) + "\n")
    current = [line("outcome", 100, "old-3", outcome="completed", exitCode=2, durationMs=5, stdoutBytes=1,
                    stderrBytes=0, serverPort=9),
               "   ", "{}", line("decision", 70, "new", command="\u00e9t\u00e9", decision="refused")]
    (folder / "terminal-audit.jsonl").write_text("\r\n".join(current) + "\r\n")

    got = host.call("mcp_terminal_audit")
    assert list(got) == ["entries", "unreadable", "total"]
    assert got["unreadable"] == 1 and got["total"] == 61 and len(got["entries"]) == 50
    assert got["entries"][0]["approvalId"] == "new"
    assert got["entries"][0]["command"] == "\u00e9t\u00e9"
    merged = host.call("mcp_terminal_audit", {"limit": 500})["entries"]
    three = next(e for e in merged if e["approvalId"] == "old-3")
    assert list(three) == ["kind", "at", "approvalId", "connId", "connName", "host", "username", "port", "command",
                           "decision", "outcome", "exitCode", "durationMs", "stdoutBytes", "stderrBytes",
                           "serverPort", "runMode"]
    assert three["at"] == 3 and three["exitCode"] == 2 and three["runMode"] == "background"
    assert len(host.call("mcp_terminal_audit", {"limit": 0})["entries"]) == 1
    assert len(host.call("mcp_terminal_audit", {"limit": None})["entries"]) == 50
    assert host.error_of("mcp_terminal_audit", {"limit": -1}).startswith("invalid args `limit`")

    # A generation that is not UTF-8 is skipped whole.
    (folder / "terminal-audit.1.jsonl").write_bytes(b"\xff" + "\n".join(older).encode())
    assert host.call("mcp_terminal_audit")["total"] == 2


def test_answers_without_a_running_server(host):
    assert host.call("mcp_terminal_session_grant") == []
    assert host.call("mcp_terminal_revoke_session_grant") is None
    assert host.call("mcp_terminal_revoke_session_grant", {"connId": "c"}) is None
    # Refusing never touches the visibility choice; approving remembers it.
    assert host.call("mcp_terminal_respond", {"approvalId": "nope", "approve": False, "visible": False}) is None
    assert not (mcp_dir(host) / "settings.json").exists()
    assert host.call("mcp_terminal_respond", {"approvalId": "nope", "approve": True, "visible": False}) is None
    assert settings(host)["terminalVisibleTab"] is False
    assert host.call("mcp_terminal_respond", {"approvalId": "nope", "approve": True, "visible": None}) is None
    assert settings(host)["terminalVisibleTab"] is False
    err = host.error_of("mcp_terminal_respond", {"approve": True})
    assert err.startswith("invalid args") or "approvalId" in err, err
