#!/usr/bin/python3
"""The AI chat's event stream through zolvet-host against a python3-aiohttp
client, side by side: nginx on 127.0.0.1 answers a POST with `lines`
"data:" lines of 100 bytes; zolvet-host runs ai_stream_start and the driver
reads its events until "ai-stream-done-<id>"; the client POSTs the same
request and prints each data line as a JSON line, which the driver reads
the same way. Each side runs `rounds` times, alternating; the medians are
compared.

usage: bench/ai_stream_vs_aiohttp.py <path to zolvet-host, Release build> [lines] [rounds]
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CLIENT = """
import asyncio, json, sys, aiohttp
async def main():
    async with aiohttp.ClientSession() as session:
        async with session.post(sys.argv[1], json={"model": "m", "stream": True}) as response:
            out = sys.stdout
            async for line in response.content:
                if line.startswith(b"data:"):
                    text = line[5:].rstrip(b"\\n").rstrip(b"\\r").decode("utf-8", "replace")
                    if text.startswith(" "):
                        text = text[1:]
                    out.write(json.dumps(text) + "\\n")
    out.write("null\\n")
    out.flush()
asyncio.run(main())
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(folder: Path, lines: int):
    root = folder / "www"
    root.mkdir()
    with open(root / "events", "w") as f:
        for i in range(lines):
            f.write(f"data: {'x' * 86}{i:07d}\n")
    port = free_port()
    conf = folder / "nginx.conf"
    conf.write_text(f"""
daemon off; master_process off; worker_processes 1;
error_log {folder}/error.log warn; pid {folder}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
    access_log off; sendfile on;
    client_body_temp_path {folder}/body; proxy_temp_path {folder}/proxy; fastcgi_temp_path {folder}/fcgi;
    uwsgi_temp_path {folder}/uwsgi; scgi_temp_path {folder}/scgi;
    default_type text/event-stream;
    server {{ listen 127.0.0.1:{port}; root {root}; error_page 405 =200 $uri; }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(folder), "-c", str(conf), "-e", str(folder / "error.log")])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    return proc, f"http://127.0.0.1:{port}/events"


def host_stream(host_bin, url, lines):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CONFIG_HOME=home + "/c",
                   XDG_CACHE_HOME=home + "/k")
        for k in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env.pop(k, None)
        p = subprocess.Popen([host_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        start = time.perf_counter()
        args = {"streamId": "b", "url": url, "headers": {}, "body": {"model": "m", "stream": True}}
        p.stdin.write((json.dumps({"id": 1, "cmd": "ai_stream_start", "args": args}) + "\n").encode())
        p.stdin.flush()
        chunks = 0
        while True:
            msg = json.loads(p.stdout.readline())
            event = msg.get("event")
            if event == "ai-stream-chunk-b":
                chunks += 1
            elif event == "ai-stream-done-b":
                break
            elif "err" in msg or event == "ai-stream-error-b":
                raise RuntimeError(msg)
        elapsed = time.perf_counter() - start
        p.stdin.close()
        p.wait()
        assert chunks == lines, chunks
        return elapsed


def client_stream(url, lines):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    start = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/python3", "-c", CLIENT, url], stdout=subprocess.PIPE, env=env)
    chunks = 0
    while True:
        if json.loads(p.stdout.readline()) is None:
            break
        chunks += 1
    elapsed = time.perf_counter() - start
    p.wait()
    assert chunks == lines, chunks
    return elapsed


def main():
    host_bin = sys.argv[1]
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    folder = Path(tempfile.mkdtemp(prefix="zolvet-ai-bench-"))
    nginx, url = start_nginx(folder, lines)
    try:
        runs = [(host_stream(host_bin, url, lines), client_stream(url, lines)) for _ in range(rounds)]
        ours = statistics.median(r[0] for r in runs)
        theirs = statistics.median(r[1] for r in runs)
        print(f"{lines} data lines of 100 bytes until done, median of {rounds}: zolvet-host {ours:.3f} s "
              f"({lines / ours:.0f} lines/s), python3-aiohttp client {theirs:.3f} s ({lines / theirs:.0f} lines/s), "
              f"ratio {ours / theirs:.2f}x the client's wall time")
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
