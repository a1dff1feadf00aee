#!/usr/bin/python3
"""tools/call and tools/list round trips on the MCP endpoint beside the session-era SDK's own servers.

usage: bench/mcp_endpoint.py <path to zolvet-bench-host (Release)> [seconds]

Both are driven by wrk with a Lua body over keep-alive connections: one
connection (-t1 -c1, sequential calls) and 16 (-t4 -c16). Zolvet answers
terminal_list_connections, a tool the server carries out itself, through the
whole endpoint (checks, token, protocol path, dispatch, redaction); the SDK
server (1.32.2, stateful, JSON replies) answers an echo tool.

tools/list is asked with every grant (all tools) on one kept-alive connection
(-t1 -c1), median latency and calls/s; the reference is the SDK's low-level
server (stateless, JSON replies, a new server for every request) answering
with the very list Zolvet gave.

A 1 MB request (a ping whose params carry 1,000,000 bytes of padding) on one
kept-alive connection (-t1 -c1), median latency; the reference is a plain
Node http server that reads the body, parses it as JSON and answers the
same pong. Needs wrk and the npm packages of tests/e2e/mcp_clients (npm ci
there).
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


LIST = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {}})
SURFACES = ["documents", "memory", "boards", "calendar", "collections", "terminal", "graph", "attachments"]


def wrk_latency(port, headers, body, seconds):
    """(median latency in ms, calls/s) on one connection."""
    lua = "wrk.method = 'POST'\nwrk.body = [[" + body + "]]\n"
    lua += "".join(f"wrk.headers[{json.dumps(k)}] = {json.dumps(v)}\n" for k, v in headers.items())
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(lua)
    out = subprocess.run(["wrk", "-t1", "-c1", f"-d{seconds}s", "--latency", "-s", f.name,
                          f"http://127.0.0.1:{port}/mcp"], capture_output=True, text=True).stdout
    os.unlink(f.name)
    if re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        raise RuntimeError(f"wrk saw failed answers:\n{out}")
    value, unit = re.search(r"50%\s+([\d.]+)(us|ms|s)", out).groups()
    median = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    return median, float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def start_endpoint(host_bin, home):
    """zolvet-host in `home` with its MCP endpoint on (every grant, TOKEN): (process, port)."""
    port = free_port()
    data = Path(home) / "data" / "com.zolvet.app"
    (data / "users" / "u-bench" / "mcp").mkdir(parents=True)
    (data / "users" / "u-bench" / "zolvet.db").write_bytes(b"")
    (data / "device.json").write_text(json.dumps({"lastUserId": "u-bench"}))
    (data / "users" / "u-bench" / "mcp" / "settings.json").write_text(json.dumps({
        "version": 1, "enabled": True, "port": port, "tokenHash": hashlib.sha256(TOKEN.encode()).hexdigest(),
        "destructive": True, "capabilities": {s: {"read": True, "write": True} for s in SURFACES}}))
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
               XDG_CACHE_HOME=home + "/cache")
    return subprocess.Popen([host_bin], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env), port


BIG_SIZE = 1_000_000
PONG = '{"jsonrpc":"2.0","id":1,"result":{}}'


def big_ping():
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": ""}})
    return body.replace('"pad": ""', '"pad": "' + "x" * (BIG_SIZE - len(body)) + '"')


# Reads the whole body, parses it and answers the pong, on keep-alive connections.
NODE_SERVER = """
const http = require('http');
const server = http.createServer((req, res) => {
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => {
    const message = JSON.parse(Buffer.concat(parts).toString('utf8'));
    const out = JSON.stringify({jsonrpc: '2.0', id: message.id, result: {}});
    res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(out)});
    res.end(out);
  });
});
server.keepAliveTimeout = 60000;
server.listen(Number(process.argv[1]), '127.0.0.1', () => console.log('listening'));
"""


def node_big(seconds):
    port = free_port()
    p = subprocess.Popen(["node", "-e", NODE_SERVER, str(port)], stdout=subprocess.PIPE, text=True)
    try:
        p.stdout.readline()
        headers = {"Content-Type": "application/json"}
        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request("POST", "/mcp", big_ping(), headers)
        assert conn.getresponse().read().decode() == PONG
        return wrk_latency(port, headers, big_ping(), seconds)
    finally:
        p.terminate()
        p.wait(30)


def zolvet(host_bin, seconds):
    with tempfile.TemporaryDirectory() as home:
        p, port = start_endpoint(host_bin, home)
        try:
            wait_port(port)
            body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                               "params": {"name": "terminal_list_connections", "arguments": {}}})
            headers = {"Host": f"127.0.0.1:{port}", "Content-Type": "application/json",
                       "Authorization": f"Bearer {TOKEN}"}
            conn = http.client.HTTPConnection("127.0.0.1", port)
            conn.request("POST", "/mcp", LIST, headers)
            tools = json.loads(conn.getresponse().read())["result"]["tools"]
            conn.request("POST", "/mcp", big_ping(), headers)
            assert conn.getresponse().read().decode() == PONG
            calls = [wrk(port, headers, body, seconds, 1, 1), wrk(port, headers, body, seconds, 4, 16)]
            big = wrk_latency(port, headers, big_ping(), seconds)
            return calls, wrk_latency(port, headers, LIST, seconds), tools, big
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


def sdk_list(seconds, tools):
    port = free_port()
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(tools, f)
    p = subprocess.Popen(["node", str(CLIENTS / "sdk_list_server.mjs"), str(port), f.name], cwd=CLIENTS,
                         stdout=subprocess.PIPE, text=True)
    try:
        p.stdout.readline()
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
                   "MCP-Protocol-Version": "2025-06-18"}
        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request("POST", "/mcp", LIST, headers)
        listed = json.loads(conn.getresponse().read())["result"]["tools"]
        assert listed == tools, "the SDK server must answer the same list"
        return wrk_latency(port, headers, LIST, seconds)
    finally:
        p.terminate()
        p.wait(30)
        os.unlink(f.name)


def main():
    host_bin = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    (ours, our_list, tools, our_big), theirs = zolvet(host_bin, seconds), sdk(seconds)
    for label, a, b in (("1 connection", ours[0], theirs[0]), ("16 connections", ours[1], theirs[1])):
        print(f"{label:15} zolvet {a:10.0f} calls/s   sdk server {b:9.0f} calls/s   {a / b:6.1f}x")
    their_list = sdk_list(seconds, tools)
    size = len(json.dumps({"tools": tools}, separators=(",", ":")))
    print(f"tools/list ({len(tools)} tools, {size} bytes), 1 connection: zolvet median {our_list[0]:.2f} ms "
          f"({our_list[1]:.0f}/s)   sdk low-level server median {their_list[0]:.2f} ms ({their_list[1]:.0f}/s)")
    their_big = node_big(seconds)
    print(f"1 MB request, 1 connection: zolvet median {our_big[0]:.2f} ms ({our_big[1]:.0f}/s)   "
          f"node http median {their_big[0]:.2f} ms ({their_big[1]:.0f}/s)   {our_big[0] / their_big[0]:.1f}x")


if __name__ == "__main__":
    main()
