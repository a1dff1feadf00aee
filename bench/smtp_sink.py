#!/usr/bin/python3
"""Messages per second into the mail catcher, side by side with aiosmtpd's Sink.

    bench/smtp_sink.py <zolvet-host> [messages=2000] [rounds=5]

Three modes with smtplib clients: one connection for every message; a new
connection per message; 8 client processes with one connection each. A
fourth, "pipelined", is a raw client on one connection writing each
message's MAIL, RCPT and DATA in one write (a server that answers them one
write each without TCP_NODELAY makes it wait for a delayed ACK). Then one
26,214,400-byte message, timed from the DATA command to the reply. The catcher
parses and stores every message (keep 5000), and the run checks they were all
stored. Both servers run side by side; each round runs every mode on the
catcher and then on aiosmtpd, so a load that comes and goes hits both alike.
The table shows medians, and the ratio's range over the rounds; below it, the
host's thread wake-ups (voluntary context switches, all threads) per message
of the one-connection mode. aiosmtpd comes from Debian's python3-aiosmtpd (not
installed by the project's scripts: apt-get install python3-aiosmtpd).
Loopback only.
"""
import json
import multiprocessing
import os
import smtplib
import socket
import subprocess
import sys
import tempfile
import time

EHLO = "bench.test"
BIG = 26_214_400


def message(i):
    head = f"From: sender@example.test\r\nTo: rcpt@example.test\r\nSubject: bench message {i:05d}\r\n\r\n"
    body = "x" * (240 + i % 10 - len(head) - 2) + "\r\n"
    return (head + body).encode()


def send_on_one_connection(port, indexes):
    with smtplib.SMTP("127.0.0.1", port, local_hostname=EHLO) as s:
        for i in indexes:
            s.sendmail("sender@example.test", ["rcpt@example.test"], message(i))


def send_one_connection_each(port, indexes):
    for i in indexes:
        with smtplib.SMTP("127.0.0.1", port, local_hostname=EHLO) as s:
            s.sendmail("sender@example.test", ["rcpt@example.test"], message(i))


class Replies:
    """SMTP replies read off a raw socket, each a (code, last line)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def next(self):
        while True:
            end = self.buffer.find(b"\r\n")
            while end >= 0:
                line, self.buffer = self.buffer[:end], self.buffer[end + 2:]
                if line[3:4] != b"-":
                    return int(line[:3])
                end = self.buffer.find(b"\r\n")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("the server closed the connection")
            self.buffer += chunk


def send_pipelined(port, indexes):
    """One connection; each message's MAIL, RCPT and DATA leave in one write
    (as a client does once EHLO offers PIPELINING), then its text and dot."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        replies = Replies(sock)
        assert replies.next() == 220
        sock.sendall(f"EHLO {EHLO}\r\n".encode())
        assert replies.next() == 250
        envelope = b"MAIL FROM:<sender@example.test>\r\nRCPT TO:<rcpt@example.test>\r\nDATA\r\n"
        for i in indexes:
            sock.sendall(envelope)
            codes = (replies.next(), replies.next(), replies.next())
            assert codes == (250, 250, 354), codes
            sock.sendall(message(i) + b".\r\n")
            assert replies.next() == 250
        sock.sendall(b"QUIT\r\n")
        replies.next()


def _worker(args):
    port, indexes, start_at = args
    while time.time() < start_at:
        time.sleep(0.001)
    send_on_one_connection(port, indexes)


def send_in_parallel(port, count, clients=8):
    start_at = time.time() + 0.5
    chunks = [(port, list(range(k, count, clients)), start_at) for k in range(clients)]
    with multiprocessing.Pool(clients) as pool:
        pool.map(_worker, chunks)
    return start_at


def timed(fn, *args):
    started = time.perf_counter()
    result = fn(*args)
    if isinstance(result, float):  # the parallel mode reports its own start
        return time.time() - result
    return time.perf_counter() - started


def big_message_seconds(port):
    line = b"y" * 998 + b"\r\n"
    head = b"Subject: big\r\n\r\n"
    count, rest = divmod(BIG - len(head), len(line))
    data = head + line * count + b"z" * (rest - 2) + b"\r\n"
    assert len(data) == BIG
    with smtplib.SMTP("127.0.0.1", port, local_hostname=EHLO) as s:
        s.ehlo()
        s.mail("a@example.test")
        s.rcpt("b@example.test")
        started = time.perf_counter()
        code, _ = s.data(data)
        elapsed = time.perf_counter() - started
        assert code == 250, code
    return elapsed


class Host:
    """zolvet-host writing to a file: its events (one per message) never wait
    on a pipe, and no reader thread competes with the clients for the GIL."""

    def __init__(self, path, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
                   XDG_CACHE_HOME=f"{home}/cache")
        self.out_path = os.path.join(home, "host.out")
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=self.out, text=True, env=env, bufsize=1)
        self.reader = open(self.out_path)
        self.pending = ""
        self.next_id = 0

    def call(self, cmd, args=None):
        self.next_id += 1
        call_id = self.next_id
        self.proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            self.pending += self.reader.read()
            *lines, self.pending = self.pending.split("\n")
            for line in lines:
                msg = json.loads(line)
                if msg.get("id") == call_id:
                    if "err" in msg:
                        raise RuntimeError(msg["err"])
                    return msg["ok"]
            time.sleep(0.01)
        raise RuntimeError(f"no answer to {cmd}")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)
        self.out.close()
        self.reader.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def voluntary_switches(pid):
    """Times any thread of the process went to sleep, summed over its threads."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                total += int(next(line for line in f if line.startswith("voluntary_ctxt_switches:")).split()[1])
        except FileNotFoundError:
            continue
    return total


MODES = [("one connection", send_on_one_connection), ("connection per message", send_one_connection_each),
         ("8 connections", send_in_parallel), ("pipelined", send_pipelined)]


def run_round(port, count, check=None, pid=None):
    rates = {}
    for name, fn in MODES:
        before = voluntary_switches(pid) if pid and name == "one connection" else None
        seconds = timed(fn, port, range(count) if fn is not send_in_parallel else count)
        rates[name] = count / seconds
        if before is not None:
            rates["wake-ups per message"] = (voluntary_switches(pid) - before) / count
        if check:
            check(count)
    rates["big message (s)"] = big_message_seconds(port)
    if check:
        check(1)
    return rates


def main():
    host_path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    results = {"zolvet": [], "aiosmtpd": []}
    with tempfile.TemporaryDirectory() as home:
        host = Host(host_path, home)
        host.call("mail_catcher_set_keep", {"keep": 5000})
        port = host.call("mail_catcher_start", {"port": 0})["port"]

        def check(expected):
            stored = host.call("mail_catcher_status")["count"]
            assert stored == expected, f"stored {stored} of {expected}"
            host.call("mail_catcher_clear")

        sink_port = free_port()
        sink = subprocess.Popen([sys.executable, "-m", "aiosmtpd", "-n", "-l", f"127.0.0.1:{sink_port}",
                                 "-c", "aiosmtpd.handlers.Sink"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_listening(sink_port)
            for _ in range(rounds):
                results["zolvet"].append(run_round(port, count, check, host.proc.pid))
                results["aiosmtpd"].append(run_round(sink_port, count, pid=sink.pid))
        finally:
            sink.terminate()
            sink.wait(10)
            host.close()

    def median(values):
        values = sorted(values)
        mid = len(values) // 2
        return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2

    print(f"{rounds} rounds of {count} messages")
    print(f"{'mode':<24}{'zolvet':>12}{'aiosmtpd':>12}{'ratio':>8}{'range':>14}")
    for mode, _ in MODES + [("big message (s)", None)]:
        seconds = mode.endswith("(s)")
        z = [r[mode] for r in results["zolvet"]]
        a = [r[mode] for r in results["aiosmtpd"]]
        ratios = [(y / x) if seconds else (x / y) for x, y in zip(z, a)]
        unit = "s" if seconds else "m"
        # The ratio of the medians, as every bench prints it; the range is
        # the rounds' own ratios.
        ratio = (median(a) / median(z)) if seconds else (median(z) / median(a))
        print(f"{mode:<24}{median(z):>10.2f}{unit:>2}{median(a):>10.2f}{unit:>2}{ratio:>7.2f}x"
              f"{min(ratios):>8.2f}-{max(ratios):.2f}")
    z = [r["wake-ups per message"] for r in results["zolvet"]]
    a = [r["wake-ups per message"] for r in results["aiosmtpd"]]
    print(f"{'wake-ups per message':<24}{median(z):>12.2f}{median(a):>12.2f}   (one connection, range "
          f"{min(z):.2f}-{max(z):.2f} against {min(a):.2f}-{max(a):.2f})")


if __name__ == "__main__":
    main()
