#!/usr/bin/python3
"""zolvet-mcp-bridge's cost: sequential `ping` round trips through the bridge
(a line in, a line out) beside the same requests posted straight to the MCP
endpoint over one keep-alive connection, and the delay from `mcp_settings_set`
to the list-changed line on the bridge's output.

usage: bench/mcp_bridge.py <build folder (Release)> [pings]
The build folder holds src/bin/zolvet-host and src/bin/zolvet-mcp-bridge.
"""
import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

TOKEN = "bench-token"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Host:
    def __init__(self, path, home):
        data = Path(home) / "d" / "com.zolvet.app"
        (data / "users" / "u1" / "mcp").mkdir(parents=True)
        (data / "device.json").write_text(json.dumps({"lastUserId": "u1"}))
        (data / "users" / "u1" / "zolvet.db").write_bytes(b"")
        self.port = free_port()
        settings = {"version": 1, "enabled": True, "port": self.port,
                    "tokenHash": hashlib.sha256(TOKEN.encode()).hexdigest(),
                    "capabilities": {"documents": {"read": True, "write": False}}}
        (data / "users" / "u1" / "mcp" / "settings.json").write_text(json.dumps(settings))
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CONFIG_HOME=home + "/c",
                   XDG_CACHE_HOME=home + "/k")
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
                                     bufsize=1)
        self.next_id = 1
        self.lock = threading.Lock()

    def call(self, cmd, args=None):
        with self.lock:
            call_id = self.next_id
            self.next_id += 1
            self.proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args or {}}) + "\n")
            while True:
                msg = json.loads(self.proc.stdout.readline())
                if msg.get("id") == call_id:
                    return msg

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def ping(i):
    return json.dumps({"jsonrpc": "2.0", "id": i, "method": "ping"})


def through_bridge(bridge, url, pings):
    env = dict(os.environ, ZOLVET_MCP_TOKEN=TOKEN)
    proc = subprocess.Popen([bridge, "--url", url], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                            bufsize=0)
    proc.stdin.write((ping(0) + "\n").encode())
    proc.stdout.readline()  # the first one connects
    start = time.perf_counter()
    for i in range(1, pings + 1):
        proc.stdin.write((ping(i) + "\n").encode())
        proc.stdout.readline()
    elapsed = time.perf_counter() - start
    proc.stdin.close()
    proc.wait()
    return pings / elapsed


def direct(port, pings):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
               "Authorization": f"Bearer {TOKEN}", "MCP-Protocol-Version": "", "Mcp-Method": "ping"}
    conn.request("POST", "/mcp", ping(0), headers)
    conn.getresponse().read()
    start = time.perf_counter()
    for i in range(1, pings + 1):
        conn.request("POST", "/mcp", ping(i), headers)
        conn.getresponse().read()
    elapsed = time.perf_counter() - start
    conn.close()
    return pings / elapsed


def list_changed_delay(host, bridge, url):
    env = dict(os.environ, ZOLVET_MCP_TOKEN=TOKEN)
    proc = subprocess.Popen([bridge, "--url", url], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                            bufsize=0)
    meta = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
            "io.modelcontextprotocol/clientCapabilities": {},
            "io.modelcontextprotocol/clientInfo": {"name": "bench", "version": "1"}}
    listen = {"jsonrpc": "2.0", "id": "listen", "method": "subscriptions/listen",
              "params": {"notifications": {"toolsListChanged": True}, "_meta": meta}}
    proc.stdin.write((json.dumps(listen) + "\n").encode())
    proc.stdout.readline()  # the acknowledgement
    delays = []
    for flip in (True, False, True, False, True, False, True, False, True, False, True):
        start = time.perf_counter()
        grants = {"documents": {"read": True, "write": flip}}
        answer = host.call("mcp_settings_set", {"patch": {"capabilities": grants}})
        assert "ok" in answer, answer
        line = proc.stdout.readline()
        delays.append(time.perf_counter() - start)
        assert b"list_changed" in line, line
    proc.stdin.close()
    proc.kill()
    proc.wait()
    return sorted(delays)[len(delays) // 2]


def main():
    build = Path(sys.argv[1])
    pings = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    bridge = str(build / "src" / "bin" / "zolvet-mcp-bridge")
    with tempfile.TemporaryDirectory() as home:
        host = Host(str(build / "src" / "bin" / "zolvet-host"), home)
        url = f"http://127.0.0.1:{host.port}/mcp"
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", host.port), 1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        straight = direct(host.port, pings)
        bridged = through_bridge(bridge, url, pings)
        print(f"direct keep-alive: {straight:,.0f} pings/s")
        print(f"through the bridge: {bridged:,.0f} pings/s ({bridged / straight:.2f}x the direct rate)")
        print(f"mcp_settings_set to list_changed on the bridge's output: {list_changed_delay(host, bridge, url) * 1000:.1f} ms (median of 11)")
        host.close()


if __name__ == "__main__":
    main()
