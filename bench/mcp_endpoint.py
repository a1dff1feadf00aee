#!/usr/bin/python3
"""tools/call round trips on the MCP endpoint beside the session-era SDK's own server.

usage: bench/mcp_endpoint.py <path to zolvet-bench-host (Release)> [seconds]

Both are driven by wrk with a Lua body over keep-alive connections: one
connection (-t1 -c1, sequential calls) and 16 (-t4 -c16). Zolvet answers
terminal_list_connections, a tool the server carries out itself, through the
whole endpoint (checks, token, protocol path, dispatch, redaction); the SDK
server (1.32.2, stateful, JSON replies) answers an echo tool. Needs wrk and
the npm packages of tests/e2e/mcp_clients (npm ci there).
"""
import hashlib
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
CLIENTS = ROOT / "tests" / "e2e" / "mcp_clients"
TOKEN = "bench-token"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), 0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {port}")


def wrk(port, headers, body, seconds, threads, connections):
    lua = "wrk.method = 'POST'\nwrk.body = [[" + body + "]]\n"
    lua += "".join(f"wrk.headers[{json.dumps(k)}] = {json.dumps(v)}\n" for k, v in headers.items())
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(lua)
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "-s", f.name,
                          f"http://127.0.0.1:{port}/mcp"], capture_output=True, text=True).stdout
    os.unlink(f.name)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx:
        raise RuntimeError(f"wrk saw {non2xx.group(1)} failed answers:\n{out}")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def zolvet(host_bin, seconds):
    with tempfile.TemporaryDirectory() as home:
        port = free_port()
        data = Path(home) / "data" / "com.zolvet.app"
        (data / "users" / "u-bench" / "mcp").mkdir(parents=True)
        (data / "users" / "u-bench" / "zolvet.db").write_bytes(b"")
        (data / "device.json").write_text(json.dumps({"lastUserId": "u-bench"}))
        (data / "users" / "u-bench" / "mcp" / "settings.json").write_text(json.dumps({
            "version": 1, "enabled": True, "port": port, "tokenHash": hashlib.sha256(TOKEN.encode()).hexdigest(),
            "capabilities": {"terminal": {"read": True, "write": False}}}))
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
                   XDG_CACHE_HOME=home + "/cache")
        p = subprocess.Popen([host_bin], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env)
        try:
            wait_port(port)
            body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                               "params": {"name": "terminal_list_connections", "arguments": {}}})
            headers = {"Host": f"127.0.0.1:{port}", "Content-Type": "application/json",
                       "Authorization": f"Bearer {TOKEN}"}
            return [wrk(port, headers, body, seconds, 1, 1), wrk(port, headers, body, seconds, 4, 16)]
        finally:
            p.stdin.close()
            p.wait(30)


def sdk(seconds):
    port = free_port()
    p = subprocess.Popen(["node", str(CLIENTS / "sdk_echo_server.mjs"), str(port)], cwd=CLIENTS,
                         stdout=subprocess.PIPE, text=True)
    try:
        p.stdout.readline()
        conn = http.client.HTTPConnection("127.0.0.1", port)
        base = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        conn.request("POST", "/mcp", json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}}),
            base)
        answer = conn.getresponse()
        session = answer.getheader("mcp-session-id")
        answer.read()
        headers = dict(base, **{"Mcp-Session-Id": session, "MCP-Protocol-Version": "2025-06-18"})
        conn.request("POST", "/mcp", json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}), headers)
        conn.getresponse().read()
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": "echo", "arguments": {"text": "x"}}})
        return [wrk(port, headers, body, seconds, 1, 1), wrk(port, headers, body, seconds, 4, 16)]
    finally:
        p.terminate()
        p.wait(30)


def main():
    host_bin = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    ours, theirs = zolvet(host_bin, seconds), sdk(seconds)
    for label, a, b in (("1 connection", ours[0], theirs[0]), ("16 connections", ours[1], theirs[1])):
        print(f"{label:15} zolvet {a:10.0f} calls/s   sdk server {b:9.0f} calls/s   {a / b:6.1f}x")


if __name__ == "__main__":
    main()
