#!/usr/bin/python3
"""Resident memory of an idle host after large caught mail.

    bench/mail_idle_rss.py <zolvet-host> [messages=24] [bytes=12900000] [clients=8]

Sends the messages (a short text body and one Base64 attachment each) from
several SMTP clients at once, so their stores run on different threads of the
blocking pool, opens each once with mail_catcher_get (another parse), then
waits until the resident size stops falling and prints it with the peak.
Loopback only.
"""
import base64
import os
import smtplib
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_host import Host  # noqa: E402


def large_message(size: int, i: int) -> bytes:
    payload = base64.encodebytes(os.urandom(size * 3 // 4 - 2000)).replace(b"\n", b"\r\n")
    return (b"From: a@example.test\r\nTo: b@example.test\r\nSubject: large %d\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
            b"--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=big.bin\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" % i + payload + b"\r\n--b--\r\n")


def rss_mib(pid: int, key: str = "VmRSS:") -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key):
            return int(line.split()[1]) / 1024
    return float("nan")


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 24
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 12_900_000
    clients = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    with tempfile.TemporaryDirectory() as home:
        host = Host(binary, home)
        port = host.call("mail_catcher_start", {"port": 0})["port"]
        host.call("mail_catcher_status")
        idle_before = rss_mib(host.proc.pid)
        messages = [large_message(size, i) for i in range(count)]
        ids = []
        lock = threading.Lock()

        def send(indexes):
            with smtplib.SMTP("127.0.0.1", port, local_hostname="bench.test", timeout=300) as s:
                for i in indexes:
                    s.ehlo()
                    s.mail("a@example.test")
                    s.rcpt("b@example.test")
                    code, reply = s.data(messages[i])
                    assert code == 250, reply
                    with lock:
                        ids.append(int(reply.decode().rsplit(" ", 1)[1]))

        started = time.perf_counter()
        threads = [threading.Thread(target=send, args=(range(c, count, clients),)) for c in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        stored = time.perf_counter() - started
        for message_id in ids:
            host.call("mail_catcher_get", {"id": message_id})
        # Idle: wait until the resident size stops falling (or 10 s).
        last, deadline = rss_mib(host.proc.pid), time.monotonic() + 10
        while time.monotonic() < deadline:
            time.sleep(0.5)
            now = rss_mib(host.proc.pid)
            if abs(now - last) < 1:
                break
            last = now
        print(f"{count} messages of {size:,} bytes from {clients} clients, stored in {stored:.1f} s, each opened once")
        print(f"  idle RSS before {idle_before:.0f} MiB, after {rss_mib(host.proc.pid):.0f} MiB, "
              f"peak {rss_mib(host.proc.pid, 'VmHWM:'):.0f} MiB (anonymous {rss_mib(host.proc.pid, 'RssAnon:'):.0f} MiB, "
              f"file {rss_mib(host.proc.pid, 'RssFile:'):.0f} MiB)")
        host.close()


if __name__ == "__main__":
    main()
