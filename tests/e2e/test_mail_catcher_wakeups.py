"""What one connection's messages cost the host in thread wake-ups: a client
that waits for each reply (as smtplib does) makes four round trips per
message, and each should wake the host once, not hand the session from
thread to thread."""
from pathlib import Path

from mail_fixtures import catcher  # noqa: F401  (fixture)

MESSAGES = 200


def voluntary_switches(pid):
    """Times any thread of the process went to sleep, summed over its threads."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            status = (task / "status").read_text()
        except FileNotFoundError:  # a thread that ended meanwhile
            continue
        for line in status.splitlines():
            if line.startswith("voluntary_ctxt_switches:"):
                total += int(line.split()[1])
    return total


def message(i):
    return f"From: a@example.test\r\nTo: b@example.test\r\nSubject: wake {i}\r\n\r\n{'x' * 200}\r\n"


def test_one_connection_wakes_the_host_about_once_per_round_trip(host, catcher):
    with catcher.smtp() as s:
        s.ehlo()
        s.sendmail("a@example.test", ["b@example.test"], message(-1))  # the first store sets up the database
        before = voluntary_switches(host.proc.pid)
        ids = []
        for i in range(MESSAGES):
            s.mail("a@example.test")
            s.rcpt("b@example.test")
            code, reply = s.data(message(i))
            assert code == 250, reply
            ids.append(int(reply.decode().rsplit(" ", 1)[1]))
        after = voluntary_switches(host.proc.pid)
    assert ids == sorted(ids) and len(set(ids)) == MESSAGES
    # Four round trips per message (MAIL, RCPT, DATA, the data): four waits
    # for the client at the least. A session handed between two io threads
    # took about twelve.
    per_message = (after - before) / MESSAGES
    assert per_message <= 7, f"{per_message:.1f} wake-ups per message"
    events = [host.wait_event("mailcatcher:message")["payload"]["id"] for _ in range(MESSAGES + 1)]
    assert events[1:] == ids


def test_pipelined_commands_are_answered_in_one_write(host, catcher, tmp_path):
    """A client that pipelines MAIL, RCPT and DATA (EHLO offers PIPELINING)
    gets their three replies in one write of the host's, counted by strace:
    replies sent one by one waited for the client's delayed acknowledgement."""
    import shutil
    import signal
    import socket
    import subprocess
    import pytest
    strace = shutil.which("strace")
    if not strace:
        pytest.skip("needs strace to count system calls")
    groups = 50
    with socket.create_connection(("127.0.0.1", catcher.port), timeout=120) as s:
        reader = s.makefile("rb")

        def replies(count):
            got = []
            while len(got) < count:
                line = reader.readline()
                assert line, got
                got.append(line)
                if line[3:4] == b"-":  # a multi-line reply's inner line
                    got.pop()
            return [g[:3] for g in got]

        assert replies(1) == [b"220"]
        s.sendall(b"EHLO pipeline.test\r\n")
        assert replies(1) == [b"250"]
        out = tmp_path / "strace.txt"
        traced = subprocess.Popen([strace, "-f", "-c", "-e", "trace=write,writev,sendto,sendmsg", "-o", str(out),
                                   "-p", str(host.proc.pid)], stderr=subprocess.PIPE, text=True)
        for line in traced.stderr:
            if "attached" in line:
                break
        for i in range(groups):
            s.sendall(b"MAIL FROM:<a@example.test>\r\nRCPT TO:<b@example.test>\r\nDATA\r\n")
            assert replies(3) == [b"250", b"250", b"354"]
            s.sendall(message(i).encode() + b".\r\n")
            assert replies(1) == [b"250"]
        traced.send_signal(signal.SIGINT)
        traced.communicate(timeout=60)
        s.sendall(b"QUIT\r\n")
    writes = 0
    for line in out.read_text().splitlines():
        cells = line.split()
        if len(cells) >= 5 and cells[-1] in ("write", "writev", "sendto", "sendmsg"):
            writes += int(cells[3])
    # Two replies' writes per group (the three pipelined ones, then the
    # stored message's), and the host's own output lines (an event per
    # message); one reply per write would make four per group.
    assert writes <= groups * 3 + 10, writes
