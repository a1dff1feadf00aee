#!/usr/bin/python3
"""media_upload of a 48 MiB MP4 through the MCP endpoint of zolvet-host to
the fake cloud's storage, beside `curl -F file=@...` posting the same file to
the same storage, one run each. Reports both times and the host's resident
memory growth over the upload (we also read and encrypt the file).

usage: bench/mcp_media.py <zolvet-host, Release build> [MiB, default 48]
"""
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
from bench_host import TimedHost  # noqa: E402
from fake_cloud import FakeCloud  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def post(port, token, message, session=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    headers = {"Host": f"127.0.0.1:{port}", "Content-Type": "application/json",
               "Accept": "application/json, text/event-stream", "Authorization": f"Bearer {token}"}
    if session:
        headers["Mcp-Session-Id"] = session
        headers["MCP-Protocol-Version"] = "2025-06-18"
    conn.request("POST", "/mcp", json.dumps(message).encode(), headers)
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    return reply.status, reply.getheader("Mcp-Session-Id"), json.loads(body) if body else None


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 48
    work = Path(tempfile.mkdtemp(prefix="zolvet-media-bench-"))
    clip = work / "clip.mp4"
    with open(clip, "wb") as f:
        f.write(b"\x00\x00\x00\x18ftypisom" + b"\x00" * 12)
        f.write(os.urandom((mib << 20) - 24))

    cloud = FakeCloud().start()
    cloud.add_token("tok", "u1")
    host = TimedHost(binary, work / "home")
    try:
        call = host.send("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev1",
                                           "userId": "u1"})
        seen_answer = seen_switch = False
        while not (seen_answer and seen_switch):  # the answer and the switch's event, in any order
            line = host.proc.stdout.readline()
            if not line:
                raise RuntimeError("zolvet-host ended")
            seen_answer |= line.startswith(b'{"id":%d,' % call)
            seen_switch |= b'"event":"sync:db-switched"' in line
        port = free_port()
        host.call_ok("mcp_settings_set", {"patch": {"port": port, "capabilities": {
            "attachments": {"read": True, "write": True}}}})
        _, token = host.call_ok("mcp_generate_token", {})
        host.call_ok("mcp_start", {})
        status, session, _ = post(port, token, {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})
        assert status == 200, status
        post(port, token, {"jsonrpc": "2.0", "method": "notifications/initialized"}, session)

        before = rss_kib(host.proc.pid, "VmRSS")
        started = time.monotonic()
        status, _, body = post(port, token, {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {
            "name": "media_upload", "arguments": {"path": str(clip), "document_id": "doc1"}}}, session)
        ours = time.monotonic() - started
        peak = rss_kib(host.proc.pid, "VmHWM")
        assert status == 200 and body["result"]["isError"] is False, body

        started = time.monotonic()
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-H", "Authorization: Bearer tok",
                        "-F", f"file=@{clip};type=application/octet-stream", "-F", "name=clip.mp4",
                        f"{cloud.base_url}/documents/attachments"], check=True)
        theirs = time.monotonic() - started
    finally:
        host.close()
        cloud.stop()
        subprocess.run(["rm", "-rf", str(work)])

    print(f"media_upload of {mib} MiB through the endpoint: {ours:.2f} s; curl -F: {theirs:.2f} s "
          f"({ours / theirs:.2f}x curl's time)")
    growth = (peak - before) / 1024
    print(f"host resident memory: {before // 1024} MiB before, peak {peak // 1024} MiB "
          f"(+{growth:.0f} MiB, {growth / mib:.2f}x the file)")


if __name__ == "__main__":
    main()
