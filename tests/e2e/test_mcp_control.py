"""The interface's MCP commands through zolvet-host: the server's life and
status behind its gates, settings and token, answers to forwarded calls, the
attachment folders with their dialogs (host:dialog answered by a
dialog-answer line)."""
import hashlib
import json
import re
import socket

import pytest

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
