"""Asynchronous calls that change one piece of state, written back to back in
one write, take effect in the order their lines were read (the answers may
come in any order): account switches, the MCP server's life, its settings and
token, the vault's lock."""
import hashlib
import json
import socket

import pytest

from cloud_fixtures import cloud, signed_in  # noqa: F401
from vault_fixtures import PASSPHRASE, unlocked_vault  # noqa: F401

ROUNDS = 100


def send_together(host, *calls):
    """Writes every call in one write; their ids in order."""
    ids, lines = [], []
    for cmd, args in calls:
        call_id = host._next_id
        host._next_id += 1
        ids.append(call_id)
        lines.append(json.dumps({"id": call_id, "cmd": cmd, "args": args or {}}))
    host.proc.stdin.write("\n".join(lines) + "\n")
    host.proc.stdin.flush()
    return ids


def answers(host, ids):
    got = [host.answer(i) for i in ids]
    for msg in got:
        assert "ok" in msg, msg
    return [msg["ok"] for msg in got]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_two_switches_sent_together_end_on_the_second_account(signed_in, cloud):
    h, _ = signed_in
    cloud.add_token("tok2", "u2")
    auth = {"baseUrl": cloud.base_url, "clientId": "dev1"}
    for round_no in range(ROUNDS // 2):
        before = len(h.events("sync:db-switched"))
        answers(h, send_together(h, ("sync_set_auth", {**auth, "token": "tok2", "userId": "u2"}),
                                 ("sync_set_auth", {**auth, "token": "tok", "userId": "u1"})))
        switched = [e["payload"]["accountId"] for e in h.events("sync:db-switched")[before:]]
        assert len(switched) == 2 and switched[1] != switched[0], (round_no, switched)
        assert "u1" in switched[1], (round_no, switched)


def test_a_sign_out_then_a_sign_in_ends_signed_in(signed_in, cloud):
    h, _ = signed_in
    auth = {"baseUrl": cloud.base_url, "clientId": "dev1", "token": "tok", "userId": "u1"}
    for round_no in range(ROUNDS // 2):
        before = len(h.events("sync:db-switched"))
        answers(h, send_together(h, ("sync_set_auth", {}), ("sync_set_auth", auth)))
        switched = [e["payload"]["accountId"] for e in h.events("sync:db-switched")[before:]]
        assert len(switched) == 2 and "u1" in switched[1], (round_no, switched)


def test_settings_and_tokens_sent_together_keep_the_later_one(host):
    def grant(write):
        return {"patch": {"capabilities": {"documents": {"read": True, "write": write}}}}

    for round_no in range(ROUNDS):
        first, second = (True, False) if round_no % 2 == 0 else (False, True)
        answers(host, send_together(host, ("mcp_settings_set", grant(first)), ("mcp_settings_set", grant(second))))
        shown = host.call("mcp_settings_get")["capabilities"]["documents"]
        assert shown == {"read": True, "write": second}, round_no

    settings = host.data_dir / "users" / "_local" / "mcp" / "settings.json"
    for round_no in range(ROUNDS):
        _, later = answers(host, send_together(host, ("mcp_generate_token", None), ("mcp_generate_token", None)))
        stored = json.loads(settings.read_text())["tokenHash"]
        assert stored == hashlib.sha256(later.encode()).hexdigest(), round_no


def test_a_start_then_a_stop_sent_together_leave_the_server_stopped(signed_in):
    h, _ = signed_in
    h.call("mcp_settings_set", {"patch": {"port": free_port()}})
    h.call("mcp_generate_token")
    h.call("mcp_set_sign_in_required", {"required": False})
    for round_no in range(ROUNDS):
        first, second = ("mcp_start", "mcp_stop") if round_no % 2 == 0 else ("mcp_stop", "mcp_start")
        answers(h, send_together(h, (first, None), (second, None)))
        assert h.call("mcp_status")["running"] is (second == "mcp_start"), round_no
    h.call("mcp_stop")


def test_a_lock_sent_after_an_unlock_leaves_the_vault_locked(unlocked_vault):
    host = unlocked_vault
    for round_no in range(20):
        answers(host, send_together(host, ("vault_unlock_with_secret", {"secret": PASSPHRASE}), ("vault_lock", None)))
        assert host.call("vault_status")["unlocked"] is False, round_no


def test_attachment_settings_that_ask_nothing_are_seen_by_a_read_sent_after(host, tmp_path):
    """Turning attachments from any folder off, or removing a folder, asks
    no question: a settings read sent right after such a change sees it."""
    folder = str(tmp_path.resolve())
    settings = host.data_dir / "users" / "_local" / "mcp" / "settings.json"
    host.call("mcp_settings_set", {"patch": {"destructive": False}})  # the file is there from here on
    cases = [
        ("mcp_attachment_any_folder_set", {"enabled": False}, {"attachmentAnyFolder": True},
         lambda shown: shown["attachmentAnyFolder"] is False),
        ("mcp_attachment_folder_remove", {"folder": folder}, {"attachmentFolders": [folder]},
         lambda shown: folder not in shown["attachmentFolders"]),
    ]
    for cmd, args, stored, changed in cases:
        for round_no in range(ROUNDS):
            # As the window's own dialog would have left it.
            settings.write_text(json.dumps({**json.loads(settings.read_text()), **stored}))
            assert not changed(host.call("mcp_settings_get")), (cmd, round_no)
            _, shown = answers(host, send_together(host, (cmd, args), ("mcp_settings_get", None)))
            assert changed(shown), (cmd, round_no, shown)


def test_the_vault_status_sent_after_a_lock_or_an_unlock_sees_it(unlocked_vault):
    host = unlocked_vault
    for round_no in range(2 * ROUNDS):  # a reordering shows about once in a hundred
        change = ("vault_lock", None) if round_no % 2 == 0 else ("vault_unlock_with_secret", {"secret": PASSPHRASE})
        _, status = answers(host, send_together(host, change, ("vault_status", None)))
        assert status["unlocked"] is (round_no % 2 == 1), round_no
