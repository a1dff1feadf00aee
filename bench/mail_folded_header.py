#!/usr/bin/python3
"""A caught message with one long folded header beside a plain message of the
same size, through zolvet-host's mail catcher, alternating.

    bench/mail_folded_header.py <zolvet-host> [MB=20] [rounds=3]

The header is folded into lines of 990 bytes (20 MB: about 20,000 lines): the
MIME library grows its header buffer in small steps, which the program's own
realloc (it wipes what it leaves behind) must keep linear. Times the store
(DATA to the 250 reply) and the open (mail_catcher_get). Ratios folded /
plain; goal: no worse than a few times the plain message. Loopback only.
"""
import smtplib
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from smtp_sink import Host  # noqa: E402

SEGMENT = 990


def plain(size):
    head = b"Subject: plain\r\n\r\n"
    line = b"y" * SEGMENT + b"\r\n"
    return head + line * ((size - len(head)) // len(line))


def folded(size):
    segments = size // (SEGMENT + 3)
    header = b"X-Long: " + b"\r\n ".join([b"h" * SEGMENT] * segments)
    return b"Subject: folded\r\n" + header + b"\r\n\r\nbody\r\n"


def store_and_open(host, port, data):
    with smtplib.SMTP("127.0.0.1", port, local_hostname="bench.test", timeout=600) as s:
        s.ehlo()
        s.mail("a@example.test")
        s.rcpt("b@example.test")
        started = time.perf_counter()
        code, reply = s.data(data)
        stored = time.perf_counter() - started
        assert code == 250, reply
    message_id = int(reply.decode().rsplit(" ", 1)[1])
    started = time.perf_counter()
    host.call("mail_catcher_get", {"id": message_id})
    return stored, time.perf_counter() - started


def main():
    binary = sys.argv[1]
    size = int(sys.argv[2]) * 1_000_000 if len(sys.argv) > 2 else 20_000_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    messages = {"plain": plain(size), "folded": folded(size)}
    best = {kind: [float("inf"), float("inf")] for kind in messages}
    with tempfile.TemporaryDirectory() as home:
        host = Host(binary, home)
        port = host.call("mail_catcher_start", {"port": 0})["port"]
        for _ in range(rounds):
            for kind, data in messages.items():
                stored, opened = store_and_open(host, port, data)
                best[kind] = [min(best[kind][0], stored), min(best[kind][1], opened)]
        host.close()
    for kind, (stored, opened) in best.items():
        print(f"{kind:7} {size / 1e6:.0f} MB: store {stored:.3f} s, open {opened:.3f} s")
    print(f"ratio folded/plain: store {best['folded'][0] / best['plain'][0]:.2f}, "
          f"open {best['folded'][1] / best['plain'][1]:.2f}")


if __name__ == "__main__":
    main()
