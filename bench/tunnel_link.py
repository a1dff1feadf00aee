#!/usr/bin/python3
"""The tunnel's link to its relay, against tests/support/fake_relay.py.

(1) Ping to pong: `pings` sequential "ping" frames from the fake relay to a
joined tunnel of zolvet-host, each timed at the relay from its send to the
tunnel's "pong"; side by side with a short python3-websockets client that
joins the same relay and answers the same frames. The medians are compared
(goal: the host at most 0.5x the Python client).

(2) Idle tunnels: `idle` tunnels opened and joined, then the host's thread
count and its CPU use over 10 s, as a share of one core (goal: no thread per
tunnel, under 1 %).

usage: bench/tunnel_link.py <path to zolvet-host, Release build> [pings] [idle]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
from fake_relay import FakeRelay  # noqa: E402

CLIENT = """
import asyncio, json, sys, websockets
async def main():
    url, topic = sys.argv[1], sys.argv[2]
    async with websockets.connect(url, compression=None, ping_interval=None) as ws:
        await ws.send(json.dumps(["1", "2", topic, "phx_join", {}]))
        ref = 2
        async for text in ws:
            frame = json.loads(text)
            if frame[2] == topic and frame[3] == "ping":
                ref += 1
                await ws.send(json.dumps(["1", str(ref), topic, "pong", {}], separators=(",", ":")))
asyncio.run(main())
"""


def host_env(home):
    return dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"), XDG_CONFIG_HOME=str(home / "config"),
                XDG_CACHE_HOME=str(home / "cache"))


class Host:
    def __init__(self, binary, home):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=host_env(home))
        self.next_id = 1
        self.connected = set()

    def _line(self):
        line = json.loads(self.proc.stdout.readline())
        if line.get("event") == "tunnel-status" and line["payload"]["state"] == "connected":
            self.connected.add(line["payload"]["tunnelId"])
        return line

    def call(self, cmd, args):
        call_id = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args}).encode() + b"\n")
        self.proc.stdin.flush()
        while True:
            line = self._line()
            if line.get("id") == call_id:
                if "err" in line:
                    raise RuntimeError(f"{cmd}: {line['err']}")
                return line["ok"]

    def wait_connected(self, count):
        while len(self.connected) < count:
            self._line()

    def threads(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("Threads:"):
                return int(line.split()[1])
        return -1

    def cpu_seconds(self):
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def ms(seconds):
    return seconds * 1000


def main():
    binary = sys.argv[1]
    pings = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    idle = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    with tempfile.TemporaryDirectory() as tmp, FakeRelay() as relay:
        host = Host(binary, Path(tmp))
        host.call("sync_set_auth", {"token": "tok", "baseUrl": "http://127.0.0.1:9", "clientId": "dev1",
                                    "userId": "u1"})
        host.call("tunnel_open", {"runId": "r", "port": 3000, "tunnelId": "bench", "socketUrl": relay.url})
        host.wait_connected(1)
        conn = relay.wait_joined(1)
        relay.time_pings(200, conn)  # warm-up
        ours = relay.time_pings(pings, conn)
        host.call("tunnel_close", {})

        topic = "tunnel:bench"
        url = f"ws://127.0.0.1:{relay.port}/socket/websocket?token=tok&client_id=dev1&vsn=2.0.0"
        client = subprocess.Popen(["/usr/bin/python3", "-c", CLIENT, url, topic])
        theirs_conn = relay.wait_joined(2)
        relay.time_pings(200, theirs_conn)
        theirs = relay.time_pings(pings, theirs_conn)
        client.kill()
        client.wait()

        ours_median, theirs_median = statistics.median(ours), statistics.median(theirs)
        print(f"ping to pong, {pings} sequential frames, median (p90):")
        print(f"  zolvet-host          {ms(ours_median):.3f} ms ({ms(statistics.quantiles(ours, n=10)[8]):.3f} ms)")
        print(f"  python3-websockets   {ms(theirs_median):.3f} ms "
              f"({ms(statistics.quantiles(theirs, n=10)[8]):.3f} ms)")
        print(f"  ratio                {ours_median / theirs_median:.2f}x (goal at most 0.5x)")

        before = host.threads()
        for i in range(idle):
            host.call("tunnel_open", {"runId": "idle", "port": 3000, "tunnelId": f"idle{i}", "socketUrl": relay.url})
        host.wait_connected(idle + 1)
        time.sleep(2)
        cpu0, t0 = host.cpu_seconds(), time.monotonic()
        time.sleep(10)
        cpu = (host.cpu_seconds() - cpu0) / (time.monotonic() - t0)
        print(f"{idle} idle tunnels: {host.threads()} threads (before opening them: {before}), "
              f"CPU {cpu * 100:.2f} % of a core over 10 s")
        host.call("tunnel_close", {})
        host.close()


if __name__ == "__main__":
    main()
