"""The interface's MCP commands through zolvet-host: the server's life and
status behind its gates, settings and token, answers to forwarded calls, the
attachment folders with their dialogs (host:dialog answered by a
dialog-answer line)."""
import base64
import hashlib
import http.client
import json
import os
import re
import socket
import threading

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from cloud_fixtures import cloud, signed_in  # noqa: F401

SURFACES = ["documents", "memory", "boards", "calendar", "collections", "terminal", "graph", "attachments"]

DEFAULT_VIEW = {
    "enabled": False, "port": 8762, "hasToken": False, "tokenCreatedAt": None, "destructive": False,
    "capabilities": {}, "availableSurfaces": SURFACES, "attachmentFolders": [], "attachmentAnyFolder": True,
}

ANY_FOLDER_MESSAGE = (
    "Agents connected over MCP will be able to attach images and videos from any folder on this computer to your "
    "tasks and documents (Zolvet's own data folders stay closed). Only images and videos up to 48 MB can be attached.")


def settings_file(host):
    return host.data_dir / "users" / "_local" / "mcp" / "settings.json"


def stored(host, **changes):
    """The bytes settings.json must hold: every key in its fixed order."""
    record = {"version": 1, "enabled": False, "port": 8762, "tokenHash": None, "tokenCreatedAt": None,
              "destructive": False, "capabilities": {}, "terminal": {"connections": []},
              "terminalVisibleTab": True, "attachmentFolders": [], "attachmentAnyFolder": True}
    record.update(changes)
    return json.dumps(record, indent=2)


def view(**changes):
    return {**DEFAULT_VIEW, **changes}


def test_settings_without_a_file_are_the_defaults(host):
    assert list(host.call("mcp_settings_get")) == list(DEFAULT_VIEW)
    assert host.call("mcp_settings_get") == DEFAULT_VIEW
    assert not settings_file(host).exists()


def test_patches_change_what_they_name_and_the_file_keeps_its_layout(host):
    grants = {"documents": {"read": True, "write": False}, "boards": {"read": True, "write": True}}
    steps = [
        ({}, view(), stored(host)),
        ({"port": 80}, view(), stored(host)),  # at most 1023: ignored, no error
        ({"port": 1024, "enabled": True}, view(port=1024, enabled=True), stored(host, port=1024, enabled=True)),
        # Unknown surfaces, a grant as text and unknown keys are dropped; a
        # two-element array and an object with read alone are stored as objects.
        ({"capabilities": {"documents": {"read": True}, "boards": [True, True], "memory": "yes", "chat": [True]},
          "other": 1},
         view(port=1024, enabled=True, capabilities=grants),
         stored(host, port=1024, enabled=True, capabilities=grants)),
        ({"destructive": True, "enabled": None}, view(port=1024, enabled=True, capabilities=grants, destructive=True),
         stored(host, port=1024, enabled=True, capabilities=grants, destructive=True)),
        # The four-element form, in the order enabled, port, destructive, capabilities.
        ([False, None, None, {}], view(port=1024, destructive=True),
         stored(host, port=1024, destructive=True)),
    ]
    for patch, expected_view, expected_file in steps:
        answer = host.call("mcp_settings_set", {"patch": patch})
        assert answer == expected_view, patch
        assert list(answer) == list(DEFAULT_VIEW)
        assert settings_file(host).read_text() == expected_file, patch
    assert host.call("mcp_settings_get") == steps[-1][1]


@pytest.mark.parametrize("patch, why", [
    ({"port": 65536}, "invalid value: integer `65536`, expected u16"),
    ({"port": 8080.5}, "invalid type: floating point `8080.5`, expected u16"),
    ({"enabled": "true"}, "invalid type: string \"true\", expected a boolean"),
    ({"capabilities": [True]}, "invalid type: sequence, expected a map"),
    ([True, 9000], "invalid length 2, expected struct SettingsPatch with 4 elements"),
])
def test_an_unreadable_patch_changes_nothing(host, patch, why):
    assert host.error_of("mcp_settings_set", {"patch": patch}) == \
        f"invalid args `patch` for command `mcp_settings_set`: {why}"
    assert not settings_file(host).exists()


def test_tokens_are_hashed_and_each_replaces_the_last(host):
    first = host.call("mcp_generate_token")
    assert re.fullmatch(r"[0-9a-f]{64}", first)
    record = json.loads(settings_file(host).read_text())
    assert record["tokenHash"] == hashlib.sha256(first.encode()).hexdigest()
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", record["tokenCreatedAt"])
    shown = host.call("mcp_settings_get")
    assert shown["hasToken"] is True and shown["tokenCreatedAt"] == record["tokenCreatedAt"]
    assert first not in json.dumps(shown) and record["tokenHash"] not in json.dumps(shown)

    second = host.call("mcp_generate_token")
    assert second != first
    assert json.loads(settings_file(host).read_text())["tokenHash"] == hashlib.sha256(second.encode()).hexdigest()


def pick(host, args, answer, cmd="mcp_attachment_folder_add"):
    """Calls a dialog command, answers its dialog with `answer`; (dialog, result)."""
    call = host.send(cmd, args)
    dialog = host.wait_event("host:dialog")["payload"]
    host.shell("dialog-answer", id=dialog["id"], value=answer)
    msg = host.answer(call)
    assert "ok" in msg, msg
    return dialog, msg["ok"]


def test_a_picked_folder_is_stored_as_its_canonical_path(host, tmp_path):
    real = tmp_path / "shots" / "real"
    real.mkdir(parents=True)
    link = tmp_path / "link"
    link.symlink_to(real)

    dialog, answer = pick(host, {}, str(link) + "/")
    assert dialog == {"id": dialog["id"], "kind": "folder", "title": "Folder agents may attach files from"}
    assert answer["attachmentFolders"] == [str(real)]
    assert json.loads(settings_file(host).read_text())["attachmentFolders"] == [str(real)]

    # Listed already, cancelled, gone: the list stays as it is.
    for again in [str(real), None, str(tmp_path / "missing")]:
        _, answer = pick(host, {}, again)
        assert answer["attachmentFolders"] == [str(real)], again


def test_the_list_holds_at_most_sixteen_folders_and_removal_is_byte_exact(host, tmp_path):
    folders = []
    for i in range(17):
        f = tmp_path / f"f{i:02}"
        f.mkdir()
        folders.append(str(f))
        _, answer = pick(host, {}, str(f))
    assert answer["attachmentFolders"] == folders[:16]

    for not_listed in [folders[3] + "/", folders[3].upper(), folders[16], "", "/"]:
        answer = host.call("mcp_attachment_folder_remove", {"folder": not_listed})
        assert answer["attachmentFolders"] == folders[:16], not_listed
    answer = host.call("mcp_attachment_folder_remove", {"folder": folders[3]})
    assert answer["attachmentFolders"] == folders[:3] + folders[4:16]
    assert json.loads(settings_file(host).read_text())["attachmentFolders"] == answer["attachmentFolders"]
    assert host.error_of("mcp_attachment_folder_remove", {"folder": 3}).startswith(
        "invalid args `folder` for command `mcp_attachment_folder_remove`")


def test_any_folder_needs_the_users_allow(host):
    # Turning it off asks nothing.
    assert host.call("mcp_attachment_any_folder_set", {"enabled": False})["attachmentAnyFolder"] is False
    assert host.events("host:dialog") == []

    dialog, answer = pick(host, {"enabled": True}, "Cancel", "mcp_attachment_any_folder_set")
    assert dialog == {"id": dialog["id"], "kind": "warning", "title": "Allow attachments from any folder?",
                      "message": ANY_FOLDER_MESSAGE, "buttons": ["Allow", "Cancel"]}
    assert answer["attachmentAnyFolder"] is False
    _, answer = pick(host, {"enabled": True}, None, "mcp_attachment_any_folder_set")  # closed
    assert answer["attachmentAnyFolder"] is False

    _, answer = pick(host, {"enabled": True}, "Allow", "mcp_attachment_any_folder_set")
    assert answer["attachmentAnyFolder"] is True
    # Asked again while already on; Cancel leaves it on.
    _, answer = pick(host, {"enabled": True}, "Cancel", "mcp_attachment_any_folder_set")
    assert answer["attachmentAnyFolder"] is True
    assert json.loads(settings_file(host).read_text())["attachmentAnyFolder"] is True


def test_a_dialog_answered_after_an_account_switch_saves_in_the_account_it_was_opened_for(host, cloud, tmp_path):  # noqa: F811
    folder = tmp_path / "shots"
    folder.mkdir()
    call = host.send("mcp_attachment_folder_add", {})
    dialog = host.wait_event("host:dialog")["payload"]
    host.call("sync_set_auth", {"token": "t", "baseUrl": cloud.base_url, "clientId": "dev1", "userId": "u7"})
    host.wait_event("sync:db-switched")
    host.shell("dialog-answer", id=dialog["id"], value=str(folder))
    assert "ok" in host.answer(call)
    assert json.loads(settings_file(host).read_text())["attachmentFolders"] == [str(folder)]
    theirs = host.data_dir / "users" / "u7" / "mcp" / "settings.json"
    assert not theirs.exists() or json.loads(theirs.read_text())["attachmentFolders"] == []
    assert host.call("mcp_settings_get")["attachmentFolders"] == []


def test_dialog_answers_for_no_open_dialog_are_reported(host):
    host.shell("dialog-answer", id=77, value="Allow")
    assert host.wait_event("host:error")["payload"] == {"message": "unknown dialog", "shell": "dialog-answer"}
    # The host goes on answering.
    assert host.call("mcp_settings_get") == DEFAULT_VIEW


# ---- the server's life -------------------------------------------------------

SIGN_IN = "Sign in to Zolvet to use the MCP server."
CONFIRM = "Sign in to Zolvet: the app has been offline for more than 14 days, so the account must be confirmed again."
NO_TOKEN = "Generate an access token before starting the MCP server."
STATUS_KEYS = ["running", "port", "lastError", "endpoint", "lastAgentAt", "lastRejectedAt"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status(host, cmd="mcp_status", args=None):
    answer = host.call(cmd, args)
    assert list(answer) == STATUS_KEYS
    return answer


def stopped(last_error=None):
    return {"running": False, "port": None, "lastError": last_error, "endpoint": None,
            "lastAgentAt": None, "lastRejectedAt": None}


def running(port):
    return {"running": True, "port": port, "lastError": None, "endpoint": f"http://127.0.0.1:{port}/mcp",
            "lastAgentAt": None, "lastRejectedAt": None}


def test_a_signed_out_start_gets_the_short_text_first(host):
    assert status(host) == stopped()
    assert host.call("mcp_set_sign_in_required", {"required": True}) == stopped()
    assert host.error_of("mcp_start") == SIGN_IN
    assert status(host) == stopped(SIGN_IN)
    assert host.error_of("mcp_set_sign_in_required", {"required": "yes"}).startswith(
        "invalid args `required` for command `mcp_set_sign_in_required`")


def test_the_gates_in_order_then_start_and_stop(signed_in):
    h, _ = signed_in
    assert h.error_of("mcp_start") == NO_TOKEN
    port = free_port()
    h.call("mcp_settings_set", {"patch": {"port": port}})
    h.call("mcp_generate_token")
    # The 14-day gate stops the server and holds every start.
    assert status(h, "mcp_set_sign_in_required", {"required": True}) == stopped(NO_TOKEN)
    assert h.error_of("mcp_start") == CONFIRM
    # Lifted: enabled is off, so nothing starts by itself.
    assert status(h, "mcp_set_sign_in_required", {"required": False}) == stopped(CONFIRM)
    assert status(h, "mcp_set_sign_in_required", {"required": False}) == stopped(CONFIRM)

    # An explicit start does not ask `enabled`.
    assert status(h, "mcp_start") == running(port)
    assert status(h, "mcp_start") == running(port)  # no second listener
    assert status(h) == running(port)
    assert status(h, "mcp_stop") == stopped()
    assert status(h, "mcp_stop") == stopped()


def test_a_port_in_use_fails_the_start_and_the_next_start_clears_it(signed_in):
    h, _ = signed_in
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    port = holder.getsockname()[1]
    h.call("mcp_settings_set", {"patch": {"port": port}})
    h.call("mcp_generate_token")
    error = h.error_of("mcp_start")
    assert error
    assert status(h) == stopped(error)
    holder.close()
    other = free_port()
    h.call("mcp_settings_set", {"patch": {"port": other}})
    assert status(h, "mcp_start") == running(other)
    assert status(h, "mcp_stop") == stopped()


def test_answers_for_no_waiting_call_are_dropped(host):
    assert host.call("mcp_respond", {"reqId": 12345, "ok": True, "result": {"a": 1}}) is None
    assert host.call("mcp_respond", {"reqId": 18446744073709551615, "ok": False}) is None
    for args, key in [({"reqId": "1", "ok": True}, "reqId"), ({"reqId": -1, "ok": True}, "reqId"),
                      ({"reqId": 1.5, "ok": True}, "reqId"), ({"reqId": 1}, "ok"), ({"reqId": 1, "ok": 1}, "ok")]:
        assert host.error_of("mcp_respond", args).startswith(
            f"invalid args `{key}` for command `mcp_respond`"), args
    # Change notices never fail, running or not.
    for surface, origin in [("documents", "ui"), ("boards", "mcp"), ("Documents", "ui"), ("calendar", "ui")]:
        assert host.call("mcp_notify_changed", {"surface": surface, "origin": origin}) is None
    assert host.call("mcp_activity") == []


# ---- through the agents' endpoint -------------------------------------------

class Agent:
    """A session-era MCP client over plain HTTP on 127.0.0.1."""

    def __init__(self, port, token):
        self.port, self.token, self.session, self.next_id = port, token, None, 1

    def post(self, message, token=None):
        body = json.dumps(message).encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        headers = {"Host": f"127.0.0.1:{self.port}", "Content-Type": "application/json",
                   "Accept": "application/json, text/event-stream",
                   "Authorization": f"Bearer {token or self.token}"}
        if self.session:
            headers["Mcp-Session-Id"] = self.session
            headers["MCP-Protocol-Version"] = "2025-06-18"
        conn.request("POST", "/mcp", body, headers)
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        return reply.status, reply.getheader("Mcp-Session-Id"), json.loads(data) if data else None

    def request(self, method, params=None, token=None):
        self.next_id += 1
        return self.post({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params or {}}, token)

    def initialize(self):
        status, session, body = self.request("initialize", {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "pytest", "version": "1"}})
        assert status == 200, (status, body)
        self.session = session
        self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return body

    def call_tool(self, name, arguments=None):
        status, _, body = self.request("tools/call", {"name": name, "arguments": arguments or {}})
        # A JSON-RPC error (an unknown tool) may come with a status of its own.
        assert status == 200 or "error" in body, (status, body)
        return body


@pytest.fixture
def serving(signed_in):
    """(host, port, agent) with the server running for u1 with a fresh token."""
    h, _ = signed_in
    port = free_port()
    h.call("mcp_settings_set", {"patch": {"port": port}})
    token = h.call("mcp_generate_token")
    assert h.call("mcp_start")["running"] is True
    agent = Agent(port, token)
    agent.initialize()
    return h, port, agent


def test_a_new_token_counts_from_the_next_request_without_a_restart(serving):
    h, port, agent = serving
    old = agent.token
    new = h.call("mcp_generate_token")
    status, _, _ = agent.request("ping", token=old)
    assert status == 401
    agent.token = new
    status, _, body = agent.request("ping")
    assert status == 200, body
    shown = h.call("mcp_status")
    assert shown["running"] is True and shown["port"] == port
    assert shown["lastAgentAt"] is not None and shown["lastRejectedAt"] is not None


def test_the_activity_list_keeps_the_newest_twenty(serving):
    h, _, agent = serving
    for i in range(1, 22):
        body = agent.call_tool(f"no_such_tool_{i:02}")
        assert body["error"]["message"] == "Unknown tool", body
    listed = h.call("mcp_activity")
    assert [e["tool"] for e in listed] == [f"no_such_tool_{i:02}" for i in range(21, 1, -1)]
    assert all(e["allowed"] is False and e["reason"] == "unknown_tool" for e in listed)
    assert list(listed[0]) == ["at", "tool", "allowed", "reason"]


def test_answers_reach_the_waiting_call_once(serving):
    h, _, agent = serving
    h.call("mcp_settings_set", {"patch": {"capabilities": {"memory": {"read": True}}}})
    cases = [
        ({"ok": True, "result": {"notes": []}}, False, {"notes": []}),
        ({"ok": True}, False, None),
        ({"ok": False}, True, {"error": "tool_failed"}),
        ({"ok": False, "error": {"error": "busy", "message": "Try later.", "extra": 1}}, True,
         {"error": "busy", "message": "Try later.", "extra": 1}),
    ]
    for answer, failed, structured in cases:
        result = {}

        def run():
            result["body"] = agent.call_tool("memory_list")

        caller = threading.Thread(target=run)
        caller.start()
        request = h.wait_event("mcp:request")["payload"]
        assert request["tool"] == "memory_list" and request["args"] == {}
        assert h.call("mcp_respond", {"reqId": request["reqId"], **answer}) is None
        # A second answer to the same call finds nobody waiting.
        assert h.call("mcp_respond", {"reqId": request["reqId"], "ok": True, "result": {"late": 1}}) is None
        caller.join(60)
        got = result["body"]["result"]
        assert got["isError"] is failed, (answer, got)
        assert got["structuredContent"] == structured, (answer, got)


def test_an_agent_attaches_a_picture_the_user_can_open(serving, cloud, tmp_path):
    h, _, agent = serving
    h.call("mcp_settings_set", {"patch": {"capabilities": {"attachments": {"read": True, "write": True}}}})
    picture = tmp_path / "shots" / "Screen\tShot.JPG"
    picture.parent.mkdir()
    content = b"\x89PNG\r\n\x1a\n" + os.urandom(4096)
    picture.write_bytes(content)
    body = agent.call_tool("media_upload", {"path": str(picture), "document_id": "doc_1"})
    result = body["result"]
    assert result["isError"] is False, result
    attachment = result["structuredContent"]["attachment"]
    assert attachment["name"] == "ScreenShot.png" and attachment["mime"] == "image/png"
    assert attachment["size"] == len(content)
    [parts] = cloud.attachments
    blob = parts[0]["data"]
    key = base64.b64decode(attachment["key"])
    opened = AESGCM(key).decrypt(blob[:12], blob[12:], None)
    assert opened == content
    assert [p["name"] for p in parts] == ["file", "name", "mime", "size", "doc_uid", "scope_type"]

    # Refusals come back as failed calls the agent can branch on.
    # The tool declares an outputSchema: its failures carry the error object
    # as their second text item, never as structured content.
    def refusal(body):
        result = body["result"]
        assert result["isError"] is True and "structuredContent" not in result, result
        return json.loads(result["content"][1]["text"])["error"]

    body = agent.call_tool("media_upload", {"path": str(picture), "task_id": "t", "document_id": "d"})
    assert refusal(body) == "invalid_arguments"
    own = h.data_dir / "logs" / "a.png"
    own.parent.mkdir(exist_ok=True)
    own.write_bytes(content)
    body = agent.call_tool("media_upload", {"path": str(own), "document_id": "d"})
    assert refusal(body) == "folder_not_allowed"


class Listener:
    """A 2026-07-28 subscriptions/listen stream, read event by event."""

    def __init__(self, port, token):
        meta = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
                "io.modelcontextprotocol/clientCapabilities": {}}
        body = json.dumps({"jsonrpc": "2.0", "id": 7, "method": "subscriptions/listen", "params": {
            "notifications": {"toolsListChanged": True, "resourcesListChanged": True}, "_meta": meta}}).encode()
        head = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
                f"Authorization: Bearer {token}\r\nMCP-Protocol-Version: 2026-07-28\r\n"
                f"Mcp-Method: subscriptions/listen\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.sendall(head + body)
        self.buffer = b""

    def next_method(self):
        """The method of the next data event (keep-alives skipped)."""
        while True:
            while b"\n\n" not in self.buffer:
                chunk = self.sock.recv(65536)
                assert chunk, "the stream ended"
                self.buffer += chunk
            event, self.buffer = self.buffer.split(b"\n\n", 1)
            for line in event.split(b"\n"):
                if line.startswith(b"data: "):
                    return json.loads(line[6:])["method"]

    def close(self):
        self.sock.close()


def test_a_listening_agent_hears_of_grant_changes_only(serving):
    h, port, agent = serving
    h.call("mcp_settings_set", {"patch": {"capabilities": {"documents": {"read": True}}}})
    listener = Listener(port, agent.token)
    try:
        assert listener.next_method() == "notifications/subscriptions/acknowledged"
        # Neither enabled nor the port changes the tools; an agent's own change
        # and other surfaces change no list it reads.
        h.call("mcp_settings_set", {"patch": {"enabled": True, "port": 1024}})
        h.call("mcp_notify_changed", {"surface": "documents", "origin": "mcp"})
        h.call("mcp_notify_changed", {"surface": "calendar", "origin": "ui"})
        h.call("mcp_notify_changed", {"surface": "Documents", "origin": "ui"})
        # The first event after them is the documents notice: a tools event
        # for the enabled change would have come first.
        h.call("mcp_notify_changed", {"surface": "documents", "origin": "ui"})
        assert listener.next_method() == "notifications/resources/list_changed"
        h.call("mcp_settings_set", {"patch": {"capabilities": {"documents": {"read": True, "write": True}}}})
        assert listener.next_method() == "notifications/tools/list_changed"
        h.call("mcp_settings_set", {"patch": {"destructive": True}})
        assert listener.next_method() == "notifications/tools/list_changed"
    finally:
        listener.close()


def test_an_unanswered_dialog_does_not_hold_the_exit(start_host, tmp_path):
    h = start_host(home=tmp_path / "exit")
    call = h.send("mcp_attachment_folder_add")
    h.wait_event("host:dialog")
    assert h.close(timeout=30) == 0
    assert h.answer(call, timeout=1) == {"id": call, "err": "mcp_attachment_folder_add task failed: the program is closing"}
    assert h.answer_counts[call] == 1


def test_a_late_answer_to_a_call_of_an_earlier_run_reaches_no_call_of_the_next(serving):
    h, port, agent = serving
    h.call("mcp_settings_set", {"patch": {"capabilities": {"memory": {"read": True}}}})
    results = {}

    def call(key, who):
        results[key] = who.call_tool("memory_list")

    first = threading.Thread(target=call, args=("first", agent))
    first.start()
    old = h.wait_event("mcp:request")["payload"]["reqId"]
    # The run ends with the call waiting; the next run's agent calls too.
    h.call("mcp_stop")
    first.join(60)
    assert h.call("mcp_start")["running"] is True
    again = Agent(port, agent.token)
    again.initialize()
    second = threading.Thread(target=call, args=("second", again))
    second.start()
    new = h.wait_event("mcp:request")["payload"]["reqId"]
    assert new != old
    assert h.call("mcp_respond", {"reqId": old, "ok": True, "result": {"for": "the old run"}}) is None
    assert h.call("mcp_respond", {"reqId": new, "ok": True, "result": {"notes": []}}) is None
    second.join(60)
    assert results["second"]["result"]["structuredContent"] == {"notes": []}


def test_an_answer_given_after_an_account_switch_reaches_no_call_of_the_account_before(serving, cloud):
    h, port, agent = serving
    h.call("mcp_settings_set", {"patch": {"capabilities": {"memory": {"read": True}}}})
    results = {}

    def call():
        results["u1"] = agent.call_tool("memory_list")

    waiting = threading.Thread(target=call)
    waiting.start()
    req = h.wait_event("mcp:request")["payload"]["reqId"]
    # The interface answers from what it shows, by now the next account's.
    h.call("sync_set_auth", {"token": "tok2", "baseUrl": cloud.base_url, "clientId": "dev1", "userId": "u2"})
    assert h.call("mcp_respond", {"reqId": req, "ok": True, "result": {"notes": ["of u2"]}}) is None
    waiting.join(60)
    assert "of u2" not in json.dumps(results["u1"]), results["u1"]
