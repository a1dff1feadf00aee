#!/usr/bin/python3
"""WebSocket echo round trips through zolvet-host against a python3-websockets
client, side by side, both talking to the same python3-websockets echo
server (its own process) on 127.0.0.1: `messages` sequential round trips of
a short text (`ws_send`, then wait for its `ws-message-<id>` event; the
client sends and awaits the echo). Each side runs `rounds` times,
alternating; the medians are compared.

usage: bench/ws_echo_vs_websockets.py <path to zolvet-host, Release build> [messages] [rounds]
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SERVER = """
import asyncio, sys, websockets
async def echo(ws, path):
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1]), compression=None):
        await asyncio.Future()
asyncio.run(main())
"""

CLIENT = """
import asyncio, sys, time, websockets
async def main():
    async with websockets.connect(sys.argv[1], compression=None) as ws:
        await ws.send("warm-up"); await ws.recv()
        start = time.perf_counter()
        for i in range(int(sys.argv[2])):
            await ws.send("message %d" % i)
            assert await ws.recv() == "message %d" % i
        print(time.perf_counter() - start)
asyncio.run(main())
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(port)


def host_round_trips(host_bin, url, n):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CONFIG_HOME=home + "/c",
                   XDG_CACHE_HOME=home + "/k")
        p = subprocess.Popen([host_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        call_id = 0

        def send(cmd, args):
            nonlocal call_id
            call_id += 1
            p.stdin.write((json.dumps({"id": call_id, "cmd": cmd, "args": args}) + "\n").encode())
            p.stdin.flush()

        def until(event):
            while True:
                msg = json.loads(p.stdout.readline())
                if msg.get("event") == event:
                    return msg["payload"]
                if "err" in msg:
                    raise RuntimeError(msg["err"])

        send("ws_connect", {"id": "b", "url": url})
        until("ws-open-b")
        send("ws_send", {"id": "b", "text": "warm-up"})
        until("ws-message-b")
        start = time.perf_counter()
        for i in range(n):
            send("ws_send", {"id": "b", "text": f"message {i}"})
            assert until("ws-message-b")["data"] == f"message {i}"
        elapsed = time.perf_counter() - start
        send("ws_close", {"id": "b"})
        until("ws-close-b")
        p.stdin.close()
        p.wait()
        return elapsed


def client_round_trips(url, n):
    out = subprocess.run(["/usr/bin/python3", "-c", CLIENT, url, str(n)], check=True, capture_output=True, text=True)
    return float(out.stdout)


def main():
    host_bin = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", "-c", SERVER, str(port)])
    try:
        wait_port(port)
        url = f"ws://127.0.0.1:{port}/"
        runs = [(host_round_trips(host_bin, url, n), client_round_trips(url, n)) for _ in range(rounds)]
        ours = statistics.median(r[0] for r in runs)
        theirs = statistics.median(r[1] for r in runs)
        print(f"{n} sequential echo round trips, median of {rounds}: zolvet-host {ours:.3f} s "
              f"({n / ours:.0f}/s), python3-websockets client {theirs:.3f} s ({n / theirs:.0f}/s), "
              f"ratio {ours / theirs:.2f}x the client's wall time")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
