#!/usr/bin/python3
"""Vault session services through zolvet-host (Release build), two figures:

 (a) suspend to lock: from a logind PrepareForSleep(true) raised on a private
     bus (python3-dbusmock's logind template) to the host's "vault:locked"
     line, over 20 suspends, against the delivery time that a second
     subscriber on the same bus (dbus-monitor) sees; goal: at most 10 ms
     behind it (median).
 (b) send_http_request with an AI-key reference against the same request
     with the key written in, 500 each, on a vault of 100 items, to a local
     TLS peer behind a CONNECT proxy; goal: at most 1 ms median overhead.

usage: bench/vault_services.py <path to zolvet-host> [suspends=20] [requests=500]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from test_vault_ai_keys import ConnectProxy, TlsPeer  # noqa: E402

import dbus  # noqa: E402

PASSPHRASE = "Quiet harbour lanterns 1987!"
LOGIN = "org.freedesktop.login1"
MOCK = "org.freedesktop.DBus.Mock"


class Host:
    def __init__(self, exe, home, env=None):
        full = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CONFIG_HOME=home + "/c",
                    XDG_CACHE_HOME=home + "/k", **(env or {}))
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=full, text=True,
                                  bufsize=1)
        self.n = 0
        self.answers = {}
        self.locked_at = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            now = time.monotonic()
            msg = json.loads(line)
            with self.cv:
                if msg.get("event") == "vault:locked":
                    self.locked_at.append(now)
                elif "id" in msg:
                    self.answers[msg["id"]] = msg
                self.cv.notify_all()

    def call(self, cmd, args=None):
        with self.cv:
            self.n += 1
            n = self.n
        self.p.stdin.write(json.dumps({"id": n, "cmd": cmd, "args": args or {}}) + "\n")
        with self.cv:
            self.cv.wait_for(lambda: n in self.answers, 120)
            msg = self.answers.pop(n)
        if "err" in msg:
            raise RuntimeError(msg["err"])
        return msg["ok"]

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def set_up_vault(host):
    kit = host.call("vault_bootstrap_prepare", {"passphrase": PASSPHRASE, "confirm": PASSPHRASE})
    host.call("vault_bootstrap_commit", {"handle": kit["handle"]})
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE})


def suspend_latency(exe, home, count):
    sock = Path(home) / "bus"
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address",
                               f"--address=unix:path={sock}"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True)
    address = daemon.stdout.readline().strip()
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bus = dbus.bus.BusConnection(address)
    while not bus.name_has_owner(LOGIN):
        time.sleep(0.05)
    manager = bus.get_object(LOGIN, "/org/freedesktop/login1")
    monitor = subprocess.Popen(["dbus-monitor", "--address", address, "type='signal',member='PrepareForSleep'"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    seen = []
    seen_cv = threading.Condition()

    def watch():
        for line in monitor.stdout:
            if "member=PrepareForSleep" in line:
                with seen_cv:
                    seen.append(time.monotonic())
                    seen_cv.notify_all()

    threading.Thread(target=watch, daemon=True).start()
    host = Host(exe, home + "/a", {"DBUS_SYSTEM_BUS_ADDRESS": address})
    set_up_vault(host)
    time.sleep(1)  # the host and the monitor subscribe at start-up
    gaps = []
    try:
        for _ in range(count):
            host.call("vault_unlock_with_secret", {"secret": PASSPHRASE})
            before_seen, before_locked = len(seen), len(host.locked_at)
            manager.EmitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b", [True], dbus_interface=MOCK)
            with seen_cv:
                seen_cv.wait_for(lambda: len(seen) > before_seen, 10)
            with host.cv:
                host.cv.wait_for(lambda: len(host.locked_at) > before_locked, 10)
            gaps.append((host.locked_at[-1] - seen[-1]) * 1000)
    finally:
        host.close()
        for proc in (monitor, mock, daemon):
            proc.terminate()
            proc.wait()
    return gaps


def key_overhead(exe, home, count):
    folder = Path(home) / "peer"
    folder.mkdir()
    peer = TlsPeer(folder)
    proxy = ConnectProxy(peer.port, peer.proxy_context)
    host = Host(exe, home + "/b")
    set_up_vault(host)
    for i in range(99):
        host.call("vault_put_item", {"item": {"type": "note", "name": f"note {i}", "data": {"text": "x" * 200}}})
    key = "sk-bench-0123456789abcdef"
    host.call("vault_put_item", {"item": {"type": "custom", "name": "__ai_key_openai", "data": {"apiKey": key}}})

    def request(auth):
        return {"request": {"method": "GET", "url": "https://api.openai.com/echo", "headers": {"Authorization": auth},
                            "tls": {"client_certs": [], "ca_certs": [str(peer.ca)], "verify_ssl": True},
                            "proxy": {"enabled": True, "proxy_type": "https", "host": "127.0.0.1",
                                      "port": proxy.port}}}

    timings = {"ref": [], "literal": []}
    try:
        for _ in range(5):
            host.call("send_http_request", request("Bearer " + key))
        for _ in range(count):  # interleaved, so drift hits both alike
            for name, auth in (("ref", "Bearer zolvet-vault-ai-key:openai"), ("literal", "Bearer " + key)):
                start = time.perf_counter()
                host.call("send_http_request", request(auth))
                timings[name].append((time.perf_counter() - start) * 1000)
    finally:
        host.close()
        proxy.close()
        peer.close()
    return timings


def main():
    exe = sys.argv[1]
    suspends = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    requests = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    with tempfile.TemporaryDirectory() as home:
        gaps = suspend_latency(exe, home, suspends)
        print(f"(a) suspend -> vault:locked behind a second subscriber, {len(gaps)} suspends: "
              f"median {statistics.median(gaps):.2f} ms, max {max(gaps):.2f} ms (goal <= 10 ms)")
        t = key_overhead(exe, home, requests)
        ref, lit = statistics.median(t["ref"]), statistics.median(t["literal"])
        print(f"(b) send_http_request x{requests}: with reference median {ref:.3f} ms, key written in "
              f"{lit:.3f} ms, overhead {ref - lit:.3f} ms (goal <= 1 ms)")


if __name__ == "__main__":
    main()
