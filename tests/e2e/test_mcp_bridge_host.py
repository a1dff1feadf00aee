"""zolvet-mcp-bridge between the npm MCP clients and zolvet-host's MCP server
(started by its boot start from planted settings): the session-era SDK
spawning the bridge through StdioClientTransport, the 2026-07-28 client's
listen() through it, and agent programs started in terminals with their own
token for the running server."""
import hashlib
import json
import os
import queue
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from mcp_bridge_fixtures import BRIDGE
from terminal_fixtures import read_output

CLIENTS = Path(__file__).resolve().parent / "mcp_clients"
TOKEN = "bridge-e2e-token"
# A base address nothing answers on: the account switch needs one.
NOWHERE = "http://127.0.0.1:9"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.05)


def post(port, body, token=TOKEN):
    """One POST to /mcp; answers (status, body)."""
    data = json.dumps(body).encode()
    request = (f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
               f"Accept: application/json, text/event-stream\r\nAuthorization: Bearer {token}\r\n"
               f"Connection: close\r\nContent-Length: {len(data)}\r\n\r\n").encode() + data
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    head, _, rest = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), rest


def serves(port):
    try:
        return post(port, {"jsonrpc": "2.0", "id": 0, "method": "ping"})[0] == 200
    except OSError:
        return False


@pytest.fixture
def agents(tmp_path):
    """Stubs named codex and claude first in PATH: each prints its arguments
    and writes the token it was given to a file beside it, then waits."""
    folder = tmp_path / "agents"
    folder.mkdir()
    for name in ("codex", "claude"):
        stub = folder / name
        stub.write_text(f"""#!/bin/sh
for a in "$@"; do printf 'ARG<%s>' "$a"; done; echo
printf '%s' "$ZOLVET_MCP_TOKEN" > {folder}/{name}.token
echo ready-{name}
exec sleep 300
""")
        stub.chmod(0o755)
    return folder


@pytest.fixture
def server(start_host, tmp_path, agents):
    """A host whose boot start serves MCP on a port of its own."""
    data = tmp_path / "data" / "com.zolvet.app"
    (data / "users" / "u1" / "mcp").mkdir(parents=True)
    (data / "device.json").write_text(json.dumps({"lastUserId": "u1"}))
    (data / "users" / "u1" / "zolvet.db").write_bytes(b"")
    (data / "users" / "u2" / "mcp").mkdir(parents=True)
    # The port is picked free, then bound by the host: another test's server
    # may take it in between, and the boot start then reports it taken.
    # Only that case picks again.
    for _ in range(5):
        port = free_port()
        settings = {"version": 1, "enabled": True, "port": port,
                    "tokenHash": hashlib.sha256(TOKEN.encode()).hexdigest(),
                    "capabilities": {"documents": {"read": True, "write": False}}}
        (data / "users" / "u1" / "mcp" / "settings.json").write_text(json.dumps(settings))
        # A second account whose server is off: switching to it stops the server.
        (data / "users" / "u2" / "mcp" / "settings.json").write_text(json.dumps({**settings, "enabled": False}))
        host = start_host(env={"PATH": f"{agents}:{os.environ['PATH']}"})
        shown = {}

        def settled():
            shown.update(host.call("mcp_status"))
            return shown["running"] or shown["lastError"] is not None

        wait_for(settled, "the boot start ends")
        if shown["running"]:
            break
        host.close()
    assert shown["running"] and shown["port"] == port, shown
    wait_for(lambda: serves(port), "the boot start serves")
    host.port = port
    host.url = f"http://127.0.0.1:{port}/mcp"
    host.user_dir = data / "users" / "u1"
    return host


def sdk_through_bridge(url, name="claude-code", token=TOKEN, tool=None, args=None):
    env = dict(os.environ, ZOLVET_MCP_TOKEN=token)
    argv = ["node", str(CLIENTS / "stdio_v1_client.mjs"), BRIDGE, url, name]
    if tool:
        argv += [tool, json.dumps(args or {})]
    done = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_the_sdk_client_reaches_the_server_through_the_bridge(server):
    got = sdk_through_bridge(server.url, tool="no_such_tool")
    assert "connect" not in got, got
    assert got["tools"], got
    assert got["call"]["code"] == -32602 and "Unknown tool" in got["call"]["error"], got["call"]
    assert "document_read" in got["tools"] and "document_create" not in got["tools"], got["tools"]
    # The agent's name (from its initialize) travels in the User-Agent of
    # every later request and reaches the usage tally with the tool's surface.
    assert server.call("mcp_usage_drain") == []
    sdk_through_bridge(server.url, tool="document_create", args={"title": "x"})
    assert server.call("mcp_usage_drain") == ["mcp.client.claude-code", "mcp.surface.documents"]

    wrong = sdk_through_bridge(server.url, token="not-the-token")
    assert "HTTP 401: the MCP token was rejected" in wrong["connect"]["error"], wrong
    no_path = sdk_through_bridge(f"http://127.0.0.1:{server.port}")
    assert "HTTP 404: Zolvet refused the request" in no_path["connect"]["error"], no_path


class Lines:
    """A child's output lines, each waited for with a bound."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.queue.put(line)
        self.queue.put("")

    def next(self, timeout=60):
        return json.loads(self.queue.get(timeout=timeout))


def test_listen_through_the_bridge_ends_gracefully_when_the_server_stops(server):
    env = dict(os.environ, ZOLVET_MCP_TOKEN=TOKEN)
    listener = subprocess.Popen(["node", str(CLIENTS / "stdio_v2_listen.mjs"), BRIDGE, server.url],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    lines = Lines(listener.stdout)
    try:
        first = lines.next()
        assert first.get("listening", {}).get("toolsListChanged") is True, first
        # A grant change changes the agent's tools: the stream carries it
        # through the bridge. (mcp_settings_set belongs to the MCP control
        # commands; in a build without them this step has nothing to drive.)
        changed = server.answer(server.send("mcp_settings_set", {
            "patch": {"capabilities": {"documents": {"read": True, "write": True}}}}))
        if changed.get("err") != "Command mcp_settings_set not found":
            assert "ok" in changed, changed
            assert lines.next() == {"changed": "notifications/tools/list_changed"}
        # The switch to an account whose server is off stops the server: its
        # final response answers the listen request, so no closing error
        # follows and the subscription ends gracefully.
        server.call("sync_set_auth", {"token": "t", "baseUrl": NOWHERE, "clientId": "dev1", "userId": "u2"})
        assert lines.next() == {"closed": "graceful"}
        assert listener.wait(timeout=60) == 0
    finally:
        if listener.poll() is None:
            listener.kill()
            listener.wait()


def test_agents_in_terminals_get_a_token_that_dies_with_the_terminal(server, agents):
    port = server.port
    codex = server.call("terminal_create", {"launch": {"program": "codex", "mcpAttach": "codex"}})
    assert codex["mcp"] == "attached"
    text = read_output(server, codex["id"], "ready-codex", timeout=60)
    assert (f"ARG<-c>ARG<mcp_servers.zolvet_app.url=http://127.0.0.1:{port}/mcp>"
            "ARG<-c>ARG<mcp_servers.zolvet_app.bearer_token_env_var=ZOLVET_MCP_TOKEN>") in text

    claude = server.call("terminal_create", {"launch": {"program": "claude", "mcpAttach": "claude"}})
    assert claude["mcp"] == "attached"
    config = server.user_dir / "terminal" / "mcp" / f"claude-{port}.json"
    text = read_output(server, claude["id"], "ready-claude", timeout=60)
    assert f"ARG<--mcp-config>ARG<{config}>" in text
    assert config.read_bytes() == (
        b'{"mcpServers":{"zolvet_app":{"type":"http","url":"http://127.0.0.1:%d/mcp",'
        b'"headers":{"Authorization":"Bearer ${ZOLVET_MCP_TOKEN}"}}}}' % port)

    tokens = {name: (agents / f"{name}.token").read_text() for name in ("codex", "claude")}
    assert len(set(tokens.values())) == 2 and TOKEN not in tokens.values()
    ping = {"jsonrpc": "2.0", "id": 1, "method": "ping"}
    for name, token in tokens.items():
        assert post(port, ping, token)[0] == 200, name
    server.call("terminal_kill", {"id": codex["id"]})
    assert post(port, ping, tokens["codex"])[0] == 401
    assert post(port, ping, tokens["claude"])[0] == 200
    server.call("terminal_kill", {"id": claude["id"]})
    assert post(port, ping, tokens["claude"])[0] == 401


@pytest.mark.parametrize("through", ["http", "bridge"])
def test_kept_alive_clients_reach_the_server_after_a_restart(server, through):
    # The SDK client (over HTTP, or through the bridge, whose HTTP client
    # also keeps its connection) holds one session across mcp_stop and
    # mcp_start; its next ping and tools/list go to the running server.
    argv = ["node", str(CLIENTS / "restart_client.mjs"), through]
    argv += [server.url, TOKEN] if through == "http" else [BRIDGE, server.url]
    client = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, ZOLVET_MCP_TOKEN=TOKEN), cwd=CLIENTS)
    try:
        assert json.loads(client.stdout.readline()) == {"ready": True}
        assert server.call("mcp_stop")["running"] is False
        assert server.call("mcp_start")["running"] is True
        client.stdin.write("go\n")
        client.stdin.flush()
        got = json.loads(client.stdout.readline())
    finally:
        client.kill()
        client.wait(30)
    assert got["before"] == got["after"] == {"ping": {}, "tools": got["before"].get("tools")}, got
    assert got["after"]["tools"] > 0
