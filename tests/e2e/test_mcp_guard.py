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

    # A line that is not UTF-8 is one unreadable line; the rest of its file is read.
    (folder / "terminal-audit.1.jsonl").write_bytes(b"\xff" + "\n".join(older).encode())
    got = host.call("mcp_terminal_audit")
    assert (got["total"], got["unreadable"]) == (60, 2)


def test_answers_without_a_running_server(host):
    assert host.call("mcp_terminal_session_grant") == []
    assert host.call("mcp_terminal_revoke_session_grant") is None
    assert host.call("mcp_terminal_revoke_session_grant", {"connId": "c"}) is None
    # An answer to no waiting proposal changes nothing, the remembered
    # visibility choice included.
    for approve in (False, True):
        assert host.call("mcp_terminal_respond", {"approvalId": "nope", "approve": approve, "visible": False}) is None
        assert not (mcp_dir(host) / "settings.json").exists()
    err = host.error_of("mcp_terminal_respond", {"approve": True})
    assert err.startswith("invalid args") or "approvalId" in err, err


# ---------------------------------------------------------------- through the server, against sshd

import hashlib  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

from ftp_fixtures import SSH_USER, accept_next_prompt, sshd  # noqa: E402,F401
from http_fixtures import free_port  # noqa: E402
from mcp_endpoint_fixtures import ACCOUNT, plant_account, raw_exchange, request_bytes, settings_path, token_hash, \
    wait_listening  # noqa: E402
from vault_fixtures import PASSPHRASE, bootstrap  # noqa: E402

PROMPT_KEYS = ["approvalId", "connId", "connName", "host", "username", "port", "command", "expiresAt",
               "defaultVisible", "file"]


class Agent:
    """One agent's session-era connection to the server."""

    def __init__(self, port):
        self.port = port
        self.next_id = 1
        answer = self.rpc("initialize", {"protocolVersion": "2024-11-05", "clientInfo": {"name": "e2e-guard"}})
        self.session = answer.headers["mcp-session-id"]

    def rpc(self, method, params, session=True):
        self.next_id += 1
        headers = {"Mcp-Session-Id": self.session} if session and hasattr(self, "session") else {}
        body = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        return raw_exchange(self.port, request_bytes(self.port, body, headers=headers), timeout=60)

    def tool(self, name, arguments):
        """(is_error, the tool's structured answer or its error object)."""
        result = self.rpc("tools/call", {"name": name, "arguments": arguments}).json()["result"]
        if "structuredContent" in result:
            return bool(result.get("isError")), result["structuredContent"]
        if result.get("isError"):
            # A tool with an output schema fails without structured content:
            # the error object is the second text item.
            return True, json.loads(result["content"][1]["text"])
        return bool(result.get("isError")), json.loads(result["content"][0]["text"])


def audit_entry(host, approval_id, timeout=60):
    """The merged audit entry of an approval once its outcome is in."""
    deadline = time.monotonic() + timeout
    while True:
        for entry in host.call("mcp_terminal_audit", {"limit": 500})["entries"]:
            if entry["approvalId"] == approval_id and "outcome" in entry:
                return entry
        if time.monotonic() > deadline:
            raise TimeoutError(f"no outcome for {approval_id}")
        time.sleep(0.1)


@pytest.fixture
def guarded(start_host, tmp_path, sshd):
    """A running server whose agents may use the terminal, a saved connection
    to sshd with its host key trusted, the vault unlocked."""
    port = free_port()
    home = tmp_path / "home"
    plant_account(home, port)
    settings = json.loads(settings_path(home).read_text())
    settings.update({"destructive": True, "capabilities": {"terminal": {"read": True, "write": True}}})
    settings_path(home).write_text(json.dumps(settings))
    host = start_host(home=home)
    wait_listening(port, host)
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    item = host.call("vault_put_item", {"item": {"type": "sftp", "name": "Box", "data": {
        "host": "127.0.0.1", "port": sshd.port, "username": SSH_USER, "privateKey": sshd.key}}})["id"]
    call = host.send("ssh_term_open", {"connId": item, "cols": 80, "rows": 24})
    accept_next_prompt(host, sshd)
    host.call("ssh_term_close", {"termId": host.answer(call)["ok"]["termId"]})
    assert host.call("mcp_terminal_allowlist_set", {"connections": [{"id": f" {item} ", "name": "Staging"}]}) == [
        {"id": item, "name": "Staging", "grantedAt": None}]
    yield host, Agent(port), item
    host.close()


def test_commands_wait_for_the_user_and_run_over_ssh(guarded, sshd):
    host, agent, item = guarded
    assert agent.tool("terminal_list_connections", {}) == (False, {"connections": [{"connId": item, "name": "Staging"}]})

    # Not on the allow-list: refused and audited before any approval.
    error, answer = agent.tool("terminal_run_command", {"connId": "other", "command": "id"})
    assert error and answer["error"] == "connection_not_available"
    refused = host.call("mcp_terminal_audit")["entries"][0]
    assert (refused["decision"], refused["connId"], refused["connName"], refused["approvalId"]) == (
        "not_allowed", "other", "", "")

    error, answer = agent.tool("terminal_run_command", {"connId": item, "command": "echo hi; echo err >&2; exit 2"})
    assert not error and answer["status"] == "awaiting_approval" and answer["expiresInSeconds"] == 120
    approval = answer["approvalId"]
    prompt = host.wait_event("mcp:terminal_approval")["payload"]
    assert list(prompt) == PROMPT_KEYS
    assert prompt["approvalId"] == approval and prompt["connName"] == "Box" and prompt["port"] == sshd.port
    assert prompt["username"] == SSH_USER and prompt["file"] is None and prompt["defaultVisible"] is True
    # The user is called to the window and notified.
    host.wait_event("host:window", lambda p: p["label"] == "main" and p["action"] == "attention")
    note = host.wait_event("host:notification")["payload"]
    assert (note["title"], note["body"]) == ("Zolvet", "A command is waiting for your approval.")
    # One proposal waits at a time.
    error, answer = agent.tool("terminal_run_command", {"connId": item, "command": "true"})
    assert error and answer["error"] == "busy"
    assert agent.tool("terminal_command_result", {"approvalId": approval}) == (
        False, {"status": "pending", "pollAfterSeconds": 5})

    host.call("mcp_terminal_respond", {"approvalId": approval, "approve": True, "visible": False})
    entry = audit_entry(host, approval)
    assert (entry["decision"], entry["runMode"], entry["outcome"], entry["exitCode"]) == (
        "approved", "background", "completed", 2)
    assert (entry["stdoutBytes"], entry["stderrBytes"], entry["host"]) == (3, 4, "127.0.0.1")
    assert agent.tool("terminal_command_result", {"approvalId": approval}) == (False, {
        "status": "completed", "exitCode": 2, "stdout": "hi\n", "stderr": "err\n", "outputTruncated": False})
    # The choice of the background is remembered for the next card.
    assert json.loads(settings_path(host.home).read_text())["terminalVisibleTab"] is False

    # A refusal is final.
    _, answer = agent.tool("terminal_run_command", {"connId": item, "command": "rm -rf /tmp/x"})
    host.call("mcp_terminal_respond", {"approvalId": answer["approvalId"], "approve": False})
    closed = host.wait_event("mcp:terminal_approval_cancelled")["payload"]
    assert closed == {"approvalId": answer["approvalId"]}
    error, result = agent.tool("terminal_command_result", {"approvalId": answer["approvalId"]})
    assert error and result["error"] == "refused"


def test_visible_tab_runs_and_session_grants(guarded):
    host, agent, item = guarded
    _, answer = agent.tool("terminal_run_command", {"connId": item, "command": "echo tab-$((40+2))"})
    host.call("mcp_terminal_respond", {"approvalId": answer["approvalId"], "approve": True, "visible": True,
                                       "grantSession": True})
    entry = audit_entry(host, answer["approvalId"])
    assert (entry["runMode"], entry["outcome"], entry["exitCode"]) == ("visible_tab", "completed", 0)
    session = host.wait_event("mcp:terminal_ai_session")["payload"]
    assert session["connId"] == item
    error, result = agent.tool("terminal_command_result", {"approvalId": answer["approvalId"]})
    assert not error and "tab-42" in result["stdout"] and result["stderr"] == ""

    grants = host.call("mcp_terminal_session_grant")
    assert [(g["connId"], g["used"], g["remaining"]) for g in grants] == [(item, 0, 25)]
    # Under the grant the next command runs at once, in the visible tab.
    _, auto = agent.tool("terminal_run_command", {"connId": item, "command": "echo granted"})
    assert host.wait_event("mcp:terminal_auto_approved")["payload"]["approvalId"] == auto["approvalId"]
    entry = audit_entry(host, auto["approvalId"])
    assert (entry["decision"], entry["runMode"], entry["outcome"], entry.get("exitCode")) == (
        "auto_approved", "visible_tab", "completed", 0), entry
    assert host.call("mcp_terminal_session_grant")[0]["used"] == 1
    assert host.call("mcp_terminal_revoke_session_grant", {"connId": item}) is None
    assert host.call("mcp_terminal_session_grant") == []


def test_file_writes_and_a_locked_vault(guarded, sshd):
    host, agent, item = guarded
    drop = sshd._outer / "drop"
    drop.mkdir()
    os.chmod(drop, 0o777)
    target = drop / "app.conf"
    content = "listen 8080\n" * 3
    error, answer = agent.tool("terminal_put_file", {"connId": item, "path": str(target), "content": content,
                                                     "mode": 420})
    assert not error, answer
    prompt = host.wait_event("mcp:terminal_approval")["payload"]
    digest = hashlib.sha256(content.encode()).hexdigest()
    assert prompt["command"] == f"put_file {target} ({len(content)} bytes, sha256 {digest[:16]}, mode 644)"
    assert list(prompt["file"]) == ["path", "bytes", "sha256", "preview", "previewTruncated", "mode"]
    assert prompt["file"]["mode"] == "644"
    assert prompt["file"]["sha256"] == digest and prompt["file"]["preview"] == content
    host.call("mcp_terminal_respond", {"approvalId": answer["approvalId"], "approve": True, "visible": True})
    entry = audit_entry(host, answer["approvalId"])
    assert (entry["runMode"], entry["outcome"], entry["exitCode"]) == ("sftp", "completed", 0)
    assert subprocess.run(["stat", "-c", "%a", str(target)], capture_output=True, text=True).stdout.strip() == "644"
    assert subprocess.run(["sha256sum", str(target)], capture_output=True, text=True).stdout.split()[0] == digest

    host.call("vault_lock")
    error, answer = agent.tool("terminal_run_command", {"connId": item, "command": "id"})
    assert error and answer["error"] == "vault_locked"
    locked = next(e for e in host.call("mcp_terminal_audit")["entries"] if e["decision"] == "vault_locked")
    assert (locked["connId"], locked["connName"], locked["command"]) == (item, "Staging", "id")


def audit_lines(home, account):
    path = home / "data" / "com.zolvet.app" / "users" / account / "mcp" / "terminal-audit.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_an_account_switch_keeps_a_waiting_proposal_in_its_own_account(guarded):
    host, agent, item = guarded
    _, answer = agent.tool("terminal_run_command", {"connId": item, "command": "cat /etc/hostname"})
    approval = answer["approvalId"]
    host.wait_event("mcp:terminal_approval", lambda p: p["approvalId"] == approval)
    # The switch restarts the server after the new account is current; the
    # stop cancels what waits, and that record is the first account's.
    host.call("sync_set_auth", {"token": "t", "baseUrl": "http://127.0.0.1:9", "clientId": "dev1", "userId": "u9"})
    assert host.wait_event("mcp:terminal_approval_cancelled", timeout=60)["payload"] == {"approvalId": approval}
    cancelled = [e for e in audit_lines(host.home, ACCOUNT) if e["approvalId"] == approval]
    assert [(e["decision"], e["command"], e["connId"]) for e in cancelled] == [
        ("cancelled", "cat /etc/hostname", item)]
    assert audit_lines(host.home, "u9") == []
    assert host.call("mcp_terminal_audit", {"limit": 500})["entries"] == []
    # Approving the first account's stale card afterwards touches neither
    # account's settings: nothing waits for that answer any more.
    before = settings_path(host.home).read_text()
    assert host.call("mcp_terminal_respond", {"approvalId": approval, "approve": True, "visible": False}) is None
    u9_settings = host.home / "data" / "com.zolvet.app" / "users" / "u9" / "mcp" / "settings.json"
    assert not u9_settings.exists() or json.loads(u9_settings.read_text()).get("terminalVisibleTab", True) is True
    assert settings_path(host.home).read_text() == before


def test_hidden_characters_never_reach_an_approval_card(guarded):
    host, agent, item = guarded
    for name, arguments in [
        ("terminal_run_command", {"connId": item, "command": "sleep \u061c10 20"}),
        ("terminal_run_command", {"connId": item, "command": "rm\u200b -rf /tmp/x"}),
        ("terminal_run_command", {"connId": item, "command": "echo a\u2028rm -rf /tmp/x"}),
        ("terminal_put_file", {"connId": item, "path": "/tmp/a\u061cb.sh", "content": "x"}),
    ]:
        error, answer = agent.tool(name, arguments)
        assert error and answer["error"] == "invalid_arguments", (name, arguments, answer)
    assert not host.events("mcp:terminal_approval")


def test_output_that_looks_like_the_programs_own_marks_is_output(guarded):
    host, agent, item = guarded
    # A prompt mark printed by the command (a cat of a recorded session, the
    # environment a child process sees) does not end a visible run; the note
    # of a cut printed by the command is no cut.
    runs = [
        (True, "printf 'before\\033]133;A\\007after\\n'; sleep 1; echo done-later", ["before", "after", "done-later"]),
        (True, "env; sh -c 'echo \"child:$PS1\"'; sleep 1; echo done-later", ["HOME=", "done-later"]),
        (False, "printf 'uncut\\n[output truncated at 256 KB]'", ["uncut\n[output truncated at 256 KB]"]),
    ]
    for visible, command, expected in runs:
        _, answer = agent.tool("terminal_run_command", {"connId": item, "command": command})
        host.call("mcp_terminal_respond", {"approvalId": answer["approvalId"], "approve": True, "visible": visible})
        entry = audit_entry(host, answer["approvalId"])
        assert (entry["outcome"], entry["exitCode"]) == ("completed", 0), entry
        error, result = agent.tool("terminal_command_result", {"approvalId": answer["approvalId"]})
        assert not error and result["exitCode"] == 0 and result["outputTruncated"] is False, result
        for text in expected:
            assert text in result["stdout"], (text, result)


def test_agent_commands_follow_the_saved_connection_and_end_at_a_lock(guarded, sshd, tmp_path):
    """The agent's background session and its tab serve a connection only
    while the saved connection names the server they were opened on; a
    vault lock ends both (the servers see their sessions go)."""
    from ftp_fixtures import Sshd
    host, agent, item = guarded
    other = Sshd(tmp_path / "other")
    try:
        where = "echo port-$(echo $SSH_CONNECTION | cut -d' ' -f4)"

        def run(visible, grant=False, auto=False):
            _, answer = agent.tool("terminal_run_command", {"connId": item, "command": where})
            if not auto:
                host.call("mcp_terminal_respond", {"approvalId": answer["approvalId"], "approve": True,
                                                   "visible": visible, "grantSession": grant})
            entry = audit_entry(host, answer["approvalId"])
            assert entry["outcome"] == "completed", entry
            error, result = agent.tool("terminal_command_result", {"approvalId": answer["approvalId"]})
            assert not error, result
            return result["stdout"]

        assert f"port-{sshd.port}" in run(visible=False)
        assert f"port-{sshd.port}" in run(visible=True, grant=True)
        host.call("vault_put_item", {"item": {"id": item, "type": "sftp", "name": "Box", "data": {
            "host": "127.0.0.1", "port": other.port, "username": SSH_USER, "privateKey": other.key}}})
        call = host.send("ssh_term_open", {"connId": item, "cols": 80, "rows": 24})
        accept_next_prompt(host, other)
        host.call("ssh_term_close", {"termId": host.answer(call)["ok"]["termId"]})

        tab = run(visible=True, auto=True)
        assert f"port-{other.port}" in tab and f"port-{sshd.port}" not in tab
        host.call("mcp_terminal_revoke_session_grant", {"connId": item})
        background = run(visible=False)
        assert f"port-{other.port}" in background and f"port-{sshd.port}" not in background

        host.call("vault_lock")
        deadline = time.monotonic() + 60
        while sshd.descendants() or other.descendants():
            assert time.monotonic() < deadline, "an agent session outlived the vault's lock"
            time.sleep(0.1)
    finally:
        other.stop()
