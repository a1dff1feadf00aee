"""The MCP server's life through zolvet-host: the boot start from the last
account's settings, the stop and restart that follow an account switch, and
the token a launched agent gets while the server runs."""
import hashlib
import json
import os
import socket
import time

import pytest

from terminal_fixtures import read_output

# A base address nothing answers on: the account switch needs one, the
# server's life does not talk to the cloud.
NOWHERE = "http://127.0.0.1:9"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def wait_for(predicate, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.05)


def plant_settings(data_dir, account, port, enabled=True, token="tok"):
    folder = data_dir / "users" / account / "mcp"
    folder.mkdir(parents=True, exist_ok=True)
    settings = {"version": 1, "enabled": enabled, "port": port,
                "tokenHash": hashlib.sha256(token.encode()).hexdigest()}
    (folder / "settings.json").write_text(json.dumps(settings))


def answers_http(port):
    try:
        return http_status_line(port).startswith("HTTP/1.1 ")
    except OSError:
        return False


def http_status_line(port):
    body = b"{}"
    request = (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
               b"Connection: close\r\nContent-Length: %d\r\n\r\n%s" % (port, len(body), body))
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        answer = b""
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode()


@pytest.fixture
def agent_path(tmp_path):
    folder = tmp_path / "agents"
    folder.mkdir()
    stub = folder / "codex"
    stub.write_text("#!/bin/sh\nfor a in \"$@\"; do printf 'ARG<%s>' \"$a\"; done; echo\n")
    stub.chmod(0o755)
    return f"{folder}:{os.environ['PATH']}"


def launch_codex(host):
    return host.call("terminal_create", {"launch": {"program": "codex", "mcpAttach": "codex"}})


def switch_to(host, account):
    host.call("sync_set_auth", {"token": "t", "baseUrl": NOWHERE, "clientId": "dev1", "userId": account})


def test_boot_start_listens_and_follows_account_switches(start_host, tmp_path, agent_path):
    data = tmp_path / "data" / "com.zolvet.app"
    data.mkdir(parents=True)
    (data / "device.json").write_text(json.dumps({"lastUserId": "u1"}))
    (data / "users" / "u1").mkdir(parents=True)
    (data / "users" / "u1" / "zolvet.db").write_bytes(b"")  # an empty file is an empty database
    port = free_port()
    plant_settings(data, "u1", port)
    plant_settings(data, "u2", free_port(), enabled=False)
    host = start_host(env={"PATH": agent_path})

    wait_for(lambda: answers_http(port), "the boot start serves")
    attached = launch_codex(host)
    assert attached["mcp"] == "attached"
    # The agent is pointed at the running server's port.
    read_output(host, attached["id"], rf"ARG<mcp_servers\.\w+\.url=http://127\.0\.0\.1:{port}/mcp>")

    switch_to(host, "u2")  # its settings have the server off
    wait_for(lambda: not accepts(port), "the switch stops the server")
    assert launch_codex(host)["mcp"] == "server_off"

    switch_to(host, "u1")
    wait_for(lambda: answers_http(port), "switching back starts it again")
    assert launch_codex(host)["mcp"] == "attached"
    # A peer that sends no HTTP at all costs its own connection only.
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"\x00\x01 not http\r\n\r\n")
        assert s.recv(4096) == b""  # closed without an answer
    assert answers_http(port)

    host.call("sync_set_auth", {})  # signed out: the server stops and stays off
    wait_for(lambda: not accepts(port), "signing out stops the server")
    assert launch_codex(host)["mcp"] == "server_off"
    assert host.close() == 0

