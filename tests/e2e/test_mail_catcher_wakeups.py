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
