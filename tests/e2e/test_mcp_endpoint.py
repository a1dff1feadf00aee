"""The MCP endpoint as agents reach it: raw HTTP answers byte for byte (Python
sockets for exact bytes, curl for the interim 100 answer), both protocol
generations, and the two npm SDK clients end to end through zolvet-host."""
import base64
import json
import os
import resource
import socket
import subprocess
import time

import pytest

from mcp_endpoint_fixtures import (TOKEN, read_response, raw_exchange, request_bytes, run_client, start_mcp_host,
                                   token_hash, write_settings)

INVALID = b'{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}}'
PARSE = b'{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}'
PING = {"jsonrpc": "2.0", "id": 1, "method": "ping"}
PONG = b'{"jsonrpc":"2.0","id":1,"result":{}}'
META = {"io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {}}


@pytest.fixture
def mcp(start_host, tmp_path):
    host, port = start_mcp_host(start_host, tmp_path)
    yield port
    host.close()


def modern(method, params=None, id=1, revision="2026-07-28"):
    params = dict(params or {})
    params["_meta"] = dict(META, **{"io.modelcontextprotocol/protocolVersion": revision})
    body = {"jsonrpc": "2.0", "method": method, "params": params}
    if id is not None:
        body["id"] = id
    return body


def modern_headers(method, name=None, revision="2026-07-28"):
    headers = {"MCP-Protocol-Version": revision, "Mcp-Method": method}
    if name is not None:
        headers["Mcp-Name"] = name
    return headers


# (case, request fields, status, exact body)
HTTP_CASES = [
    ("localhost host", dict(host="localhost:{port}"), 200, PONG),
    ("upper-case host", dict(host="LOCALHOST:{port}"), 403, INVALID),
    ("host without port", dict(host="localhost"), 403, INVALID),
    ("ipv6 host", dict(host="[::1]:{port}"), 403, INVALID),
    ("origin of the endpoint", dict(headers={"Origin": "http://localhost:{port}"}), 200, PONG),
    ("origin null", dict(headers={"Origin": "null"}), 403, INVALID),
    ("https origin", dict(headers={"Origin": "https://localhost:{port}"}), 403, INVALID),
    ("GET", dict(method="GET"), 405, b""),
    ("trailing slash", dict(target="/mcp/"), 404, b""),
    ("query ignored", dict(target="/mcp?x=1"), 200, PONG),
    ("query ignored up to the type check", dict(target="/mcp?x=1", headers={"Content-Type": "text/json"}), 415, b""),
    ("type with parameters", dict(headers={"Content-Type": "Application/JSON; charset=utf-8"}), 200, PONG),
    ("no type", dict(headers={"Content-Type": None}), 415, b""),
    ("blanks around the token", dict(token=None, headers={"Authorization": f"Bearer   {TOKEN}  "}), 200, PONG),
    ("BEARER", dict(token=None, headers={"Authorization": f"BEARER {TOKEN}"}), 401, b""),
    ("Token scheme", dict(token=None, headers={"Authorization": f"Token {TOKEN}"}), 401, b""),
    ("no token", dict(token=None), 401, b""),
    ("wrong token", dict(token="nope"), 401, b""),
]


def fill(value, port):
    if isinstance(value, str):
        return value.format(port=port)
    if isinstance(value, dict):
        return {k: fill(v, port) for k, v in value.items()}
    return value


def test_http_checks_answer_byte_for_byte(mcp):
    failures = []
    for case, fields, status, body in HTTP_CASES:
        response = raw_exchange(mcp, request_bytes(mcp, PING, **fill(fields, mcp)))
        if (response.status, response.body) != (status, body):
            failures.append((case, response.status, response.body))
        elif body:
            assert response.headers["content-type"] == "application/json", case
        else:
            assert response.headers.get("content-length") == "0", case
    assert failures == []


def test_host_is_checked_before_path_and_method(mcp):
    raw = b"GET /other HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
    response = raw_exchange(mcp, raw)
    assert (response.status, response.body) == (400, INVALID)


def test_body_of_exactly_one_mebibyte_is_read_and_one_byte_more_is_refused(mcp):
    def padded(total):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": ""}})
        return body.replace('"pad": ""', '"pad": "' + "x" * (total - len(body)) + '"').encode()

    exact, over = padded(1048576), padded(1048577)
    assert (len(exact), len(over)) == (1048576, 1048577)
    response = raw_exchange(mcp, request_bytes(mcp, exact))
    assert (response.status, response.body) == (200, PONG)
    assert raw_exchange(mcp, request_bytes(mcp, over)).status == 413
    # The earlier checks answer first.
    assert raw_exchange(mcp, request_bytes(mcp, over, host="localhost")).status == 403
    assert raw_exchange(mcp, request_bytes(mcp, over, method="PUT")).status == 405
    assert raw_exchange(mcp, request_bytes(mcp, over, headers={"Content-Type": "text/plain"})).status == 415
    assert raw_exchange(mcp, request_bytes(mcp, over, token="nope")).status == 413


def test_interim_answer_for_a_client_that_expects_one(mcp, tmp_path):
    def curl(size):
        body = tmp_path / f"body-{size}"
        text = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": "x" * size}})
        body.write_text(text)
        done = subprocess.run(
            ["curl", "-sS", "-v", "-o", "-", "-w", "\n%{http_code}", "--data-binary", f"@{body}",
             "-H", "Content-Type: application/json", "-H", f"Authorization: Bearer {TOKEN}",
             "-H", "Expect: 100-continue", "--expect100-timeout", "60", f"http://127.0.0.1:{mcp}/mcp"],
            capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        out, _, code = done.stdout.rpartition("\n")
        return int(code), out, done.stderr

    code, out, log = curl(600000)
    assert (code, out) == (200, PONG.decode())
    assert "HTTP/1.1 100 Continue" in log
    code, out, log = curl(1100000)
    assert (code, out) == (413, "")
    assert "100 Continue" not in log


def test_parse_error_keep_alive_and_redaction(mcp):
    assert raw_exchange(mcp, request_bytes(mcp, "{")).body == PARSE
    # A hostile body costs one bounded parse: nesting stops at the reader's depth limit.
    assert raw_exchange(mcp, request_bytes(mcp, "[" * 500000)).body == PARSE
    # Two requests on one connection, both answered.
    with socket.create_connection(("127.0.0.1", mcp), 30) as sock:
        sock.sendall(request_bytes(mcp, PING) + request_bytes(mcp, dict(PING, id=2)))
        first, rest = read_response(sock)
        second, _ = read_response(sock, rest)
    assert (first.body, second.body) == (PONG, b'{"jsonrpc":"2.0","id":2,"result":{}}')
    # Every body leaving the endpoint is redacted, the echoed id too.
    response = raw_exchange(mcp, request_bytes(mcp, dict(PING, id="password=hunter2")))
    assert response.body == b'{"jsonrpc":"2.0","id":"password=<REDACTED>","result":{}}'
    response = raw_exchange(mcp, request_bytes(mcp, {"jsonrpc": "2.0", "id": "token=abc", "method": "tools/list",
                                                     "params": {"_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28"}}},
                                              headers=modern_headers("tools/list")))
    assert response.body == (b'{"jsonrpc":"2.0","id":"token=<REDACTED>","error":{"code":-32602,"message":"Invalid params",'
                             b'"data":{"missing":"io.modelcontextprotocol/clientCapabilities"}}}')


def test_without_a_token_hash_every_checked_request_is_refused(start_host, tmp_path):
    host, port = start_mcp_host(start_host, tmp_path)
    write_settings(tmp_path, port, token_hash=None)  # read afresh for every request
    assert raw_exchange(port, request_bytes(port, PING)).status == 401
    write_settings(tmp_path, port, token_hash=token_hash())
    assert raw_exchange(port, request_bytes(port, PING)).body == PONG


MODERN_CASES = [
    ("tools/call without Mcp-Name", modern("tools/call", {"name": "boards_list"}), modern_headers("tools/call"), 400,
     b'{"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":"Header does not match request body"}}'),
    ("another tool in Mcp-Name", modern("tools/call", {"name": "boards_list"}),
     modern_headers("tools/call", "documents_tree"), 400,
     b'{"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":"Header does not match request body"}}'),
    ("older revision, consistent headers", modern("tools/list", revision="2025-11-25"),
     modern_headers("tools/list", revision="2025-11-25"), 400,
     b'{"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version",'
     b'"data":{"supported":["2026-07-28"],"requested":"2025-11-25"}}}'),
    ("older revision, wrong method header", modern("tools/list", revision="2025-11-25"),
     modern_headers("tools/call", revision="2025-11-25"), 400,
     b'{"jsonrpc":"2.0","id":1,"error":{"code":-32020,"message":"Header does not match request body"}}'),
    ("_meta beside params", {"jsonrpc": "2.0", "id": 1, "method": "tools/list", "_meta": META},
     modern_headers("tools/list"), 400,
     b'{"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params","data":{"missing":'
     b'"io.modelcontextprotocol/protocolVersion","hint":"`_meta` is a member of `params` in revision 2026-07-28, '
     b'not of the JSON-RPC object"}}}'),
    ("a notification", modern("tools/list", id=None), modern_headers("tools/list"), 400,
     b'{"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}}'),
    ("initialize is not served", modern("initialize"), modern_headers("initialize"), 404,
     b'{"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}}'),
    ("unreadable resource URI", modern("resources/read", {"uri": "zolvet://calendar/personal/x"}),
     modern_headers("resources/read", "zolvet://calendar/personal/x"), 400,
     b'{"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Resource not found"}}'),
    ("listen without a wish", modern("subscriptions/listen", {"notifications": {"toolsListChanged": "yes"}}),
     modern_headers("subscriptions/listen"), 400,
     b'{"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params"}}'),
    ("a batch", [PING], {}, 400, INVALID),
]


def test_modern_revision_validation(mcp):
    failures = []
    for case, body, headers, status, expected in MODERN_CASES:
        response = raw_exchange(mcp, request_bytes(mcp, body, headers=headers))
        if (response.status, response.body) != (status, expected):
            failures.append((case, response.status, response.body))
    assert failures == []
    encoded = "=?base64?" + base64.b64encode(b"server/discover").decode() + "?="
    response = raw_exchange(mcp, request_bytes(mcp, modern("server/discover"),
                                               headers={"MCP-Protocol-Version": "2026-07-28", "Mcp-Method": encoded}))
    result = response.json()["result"]
    assert response.status == 200
    assert list(result) == ["resultType", "supportedVersions", "capabilities", "instructions", "_meta", "ttlMs",
                            "cacheScope"]
    assert result["supportedVersions"] == ["2026-07-28"]
    assert len(result["instructions"].encode()) == 11065
    assert result["_meta"]["io.modelcontextprotocol/serverInfo"]["name"] == "Zolvet"


def test_session_era_methods(mcp):
    response = raw_exchange(mcp, request_bytes(mcp, {"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
        "protocolVersion": "2024-11-05", "clientInfo": {"name": "e2e"}}}))
    assert response.status == 200
    session = response.headers["mcp-session-id"]
    assert len(session) == 32 and set(session) <= set("0123456789abcdef")
    result = response.json()["result"]
    assert result["protocolVersion"] == "2025-11-25"
    assert result["capabilities"] == {"tools": {"listChanged": False}, "resources": {"listChanged": False}}
    assert "resultType" not in result
    again = raw_exchange(mcp, request_bytes(mcp, {"jsonrpc": "2.0", "id": 0, "method": "initialize"}))
    assert again.headers["mcp-session-id"] != session
    note = raw_exchange(mcp, request_bytes(mcp, {"jsonrpc": "2.0", "method": "notifications/initialized"}))
    assert (note.status, note.body) == (202, b"")
    unknown = raw_exchange(mcp, request_bytes(mcp, {"jsonrpc": "2.0", "id": 9, "method": "prompts/list"}))
    assert (unknown.status, unknown.body) == (
        404, b'{"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found"}}')
    listed = raw_exchange(mcp, request_bytes(mcp, {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
                                             headers={"Mcp-Session-Id": session}))
    result = listed.json()["result"]
    names = [tool["name"] for tool in result["tools"]]
    assert "boards_list" in names and "documents_tree" in names
    assert not [n for n in names if n.startswith("terminal_") or n.endswith("_delete")]
    assert result["resultType"] == "complete" and result["ttlMs"] == 60000


def test_session_era_client_connects_lists_and_calls_a_forwarded_tool(start_host, tmp_path):
    host, port = start_mcp_host(start_host, tmp_path)
    out = run_client("v1_client.mjs", f"http://127.0.0.1:{port}/mcp", TOKEN, "boards_list", "{}")
    assert out["serverVersion"]["name"] == "Zolvet"
    assert out["instructions"].startswith("Zolvet is the user's local API workspace.")
    assert "boards_list" in out["tools"]
    # Nothing answers on the interface's side here: the call waits its 8 s
    # and comes back as a failed call saying the app is not ready.
    event = host.wait_event("mcp:request", lambda p: p.get("tool") == "boards_list")
    assert isinstance(event["payload"]["reqId"], int)
    assert out["call"]["isError"] is True, out["call"]
    assert out["call"]["content"][0]["text"] == "Zolvet is still starting; retry in a moment."


def test_modern_client_discovers_lists_and_listens(start_host, tmp_path):
    host, port = start_mcp_host(start_host, tmp_path)
    out = run_client("v2_client.mjs", f"http://127.0.0.1:{port}/mcp", TOKEN)
    assert "failure" not in out, out
    assert out["serverVersion"]["name"] == "Zolvet"
    assert out["instructions"].startswith("Zolvet is the user's local API workspace.")
    assert "boards_list" in out["tools"]
    assert out["honoredFilter"].get("toolsListChanged") is True


def test_idle_connections_cannot_take_every_descriptor(start_host, tmp_path):
    # A desktop session's soft limit; the peer sends nothing and holds on.
    host, port = start_mcp_host(start_host, tmp_path)
    resource.prlimit(host.proc.pid, resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    idle = [socket.create_connection(("127.0.0.1", port), 30) for _ in range(1124)]
    try:
        # Every one is taken in, and only the newest few dozen stay open.
        deadline = time.monotonic() + 60
        while len(os.listdir(f"/proc/{host.proc.pid}/fd")) > 300:
            assert time.monotonic() < deadline, "the idle connections were not closed"
            time.sleep(0.05)
        # A new agent is answered, and the program still opens its files.
        assert raw_exchange(port, request_bytes(port, PING)).body == PONG
        got = host.call("mcp_settings_get")
        assert (got["enabled"], got["hasToken"]) == (True, True)
    finally:
        for s in idle:
            s.close()


def test_a_connection_without_a_first_request_is_closed_soon(mcp):
    with socket.create_connection(("127.0.0.1", mcp), 60) as s:
        started = time.monotonic()
        assert s.recv(1) == b""  # closed by the server, well before the 30 s idle limit of later requests
        assert time.monotonic() - started < 25


# (case, how a peer not holding the token opens its request, status it is answered)
UNJUDGED_HOLDERS = [
    ("no token", dict(token=None), 401),
    ("wrong token", dict(token="nope"), 401),
    ("foreign host", dict(host="evil.example:80"), 403),
    ("foreign origin", dict(headers={"Origin": "http://evil.example"}), 403),
]


def test_peers_holding_back_their_bodies_without_the_token_never_shut_agents_out(mcp):
    # Each peer sends a head declaring 100 bytes and only one of them: more
    # peers than there are places in flight.
    holders = []
    try:
        for case, fields, status in UNJUDGED_HOLDERS * 6:
            head = request_bytes(mcp, b"x" * 100, **fill(fields, mcp))
            s = socket.create_connection(("127.0.0.1", mcp), 30)
            s.sendall(head[:-99])
            holders.append((case, status, s))
        # Each is judged from its head alone, without its body.
        for case, status, s in holders:
            response, _ = read_response(s)
            assert response.status == status, case
        # An agent holding the token is answered at once, however many such peers wait.
        assert raw_exchange(mcp, request_bytes(mcp, PING)).body == PONG
    finally:
        for _, _, s in holders:
            s.close()
