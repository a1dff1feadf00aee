"""Failures of tools that declare an outputSchema, through the session-era
SDK client (which checks structured content against the schema, failures
included) over HTTP and through the bridge: the agent gets the server's
own message as a tool result, never the client's schema exception."""
import json
import os
import subprocess

import pytest

from http_fixtures import free_port
from mcp_bridge_fixtures import BRIDGE
from mcp_endpoint_fixtures import CLIENTS, TOKEN, plant_account, run_client, settings_path, wait_listening

NOT_AVAILABLE = ("That connection is not available over MCP. The user chooses which saved connections this server "
                 "may use, on the Terminal section of Zolvet's MCP settings page; terminal_list_connections returns "
                 "exactly those.")

# (tool, arguments, message, error code, whether the tool declares an outputSchema)
CASES = [
    ("board_create", {}, "Invalid arguments: missing required argument: ", "invalid_arguments", True),
    ("document_create_folder", {"name": 3}, "Invalid arguments: argument name has the wrong type",
     "invalid_arguments", True),
    ("terminal_run_command", {"connId": "other", "command": "id"}, NOT_AVAILABLE, "connection_not_available", True),
    ("terminal_put_file", {"connId": "other", "path": "/tmp/x", "content": "y"}, NOT_AVAILABLE,
     "connection_not_available", True),
    # Without a schema the failure keeps its structured form.
    ("collections_list", {"extra": 1}, "Invalid arguments: unknown argument: extra", "invalid_arguments", False),
]


@pytest.fixture
def endpoint(start_host, tmp_path):
    port = free_port()
    home = tmp_path / "home"
    plant_account(home, port)
    settings = json.loads(settings_path(home).read_text())
    settings.update({"destructive": True, "capabilities": {
        "boards": {"read": True, "write": True}, "documents": {"read": True, "write": True},
        "collections": {"read": True, "write": False}, "terminal": {"read": True, "write": True}}})
    settings_path(home).write_text(json.dumps(settings))
    host = start_host(home=home)
    wait_listening(port, host)
    return f"http://127.0.0.1:{port}/mcp"


def over_http(url, tool, arguments):
    return run_client("v1_client.mjs", url, TOKEN, tool, json.dumps(arguments))["call"]


def through_bridge(url, tool, arguments):
    done = subprocess.run(["node", str(CLIENTS / "stdio_v1_client.mjs"), BRIDGE, url, "e2e-agent", tool,
                           json.dumps(arguments)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, ZOLVET_MCP_TOKEN=TOKEN), cwd=CLIENTS)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])["call"]


@pytest.mark.parametrize("road", [over_http, through_bridge], ids=["http", "bridge"])
def test_failures_reach_the_sdk_client_as_the_servers_own_answer(endpoint, road):
    for tool, arguments, message, code, has_schema in CASES:
        call = road(endpoint, tool, arguments)
        assert "error" not in call, (tool, call)  # no exception thrown by the client
        assert call["isError"] is True, (tool, call)
        assert call["content"][0]["type"] == "text" and call["content"][0]["text"].startswith(message), (tool, call)
        if has_schema:
            assert "structuredContent" not in call, (tool, call)
            assert json.loads(call["content"][1]["text"])["error"] == code, (tool, call)
        else:
            assert call["structuredContent"]["error"] == code, (tool, call)
