"""The mail catcher against local programs that hold sessions open or send
wide envelopes: a cap on sessions with the idle closed first, so descriptors
stay for the program's own files, and a bounded envelope."""
import json
import os
import resource
import socket
import time

from mail_fixtures import RawSession, catcher  # noqa: F401  (fixture)

CAP = 128  # open sessions of one listener


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_idle_sessions_cannot_take_every_descriptor(host, catcher):
    # A desktop session's soft limit, and more silent sessions than it allows.
    resource.prlimit(host.proc.pid, resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    kept = RawSession(catcher.port)  # kept alive with a NOOP now and then, as a client does
    quiet = []
    try:
        for i in range(1050):
            s = socket.create_connection(("127.0.0.1", catcher.port), 60)
            quiet.append((s, s.makefile("rb")))
            assert quiet[-1][1].readline().startswith(b"220 ")  # taken in: its place is counted
            if i % 50 == 0:
                assert kept.say("NOOP").startswith("250")
        # The newest sessions stay; the program holds a bounded number.
        newest = RawSession.__new__(RawSession)
        newest.sock, newest.file = quiet[-1]
        assert newest.say("NOOP").startswith("250")
        assert kept.say("NOOP").startswith("250")
        deadline = time.monotonic() + 60
        while open_fds(host.proc.pid) > CAP + 200:
            assert time.monotonic() < deadline, f"{open_fds(host.proc.pid)} descriptors still open"
            time.sleep(0.05)
        # The oldest quiet session was closed with a 421 to make room.
        oldest = quiet[0][1]
        assert oldest.readline().startswith(b"421 4.3.2 ")
        assert oldest.readline() == b""
        # The catcher still runs, takes a message and stores it.
        assert host.call("mail_catcher_status")["running"] is True
        stored = catcher.send(b"Subject: after the flood\r\n\r\nbody\r\n")
        assert any(m["id"] == stored for m in catcher.list()["items"])
        host.call("db_script_write", {"name": "after", "content": "select 1"})
    finally:
        for s, f in quiet:
            f.close()
            s.close()
        kept.close()


def test_with_every_session_busy_a_newcomer_is_refused_with_421(host, catcher):
    # Sessions inside DATA are not idle: none of them is closed for a newcomer.
    busy = []
    try:
        for _ in range(CAP):
            s = RawSession(catcher.port)
            for line in ("EHLO client.test", "MAIL FROM:<a@example.test>", "RCPT TO:<b@example.test>"):
                assert s.say(line).startswith("250"), line
            assert s.say("DATA").startswith("354")
            busy.append(s)
        refused = RawSession(catcher.port)
        assert refused.greeting.startswith("421 4.3.2 ")
        assert refused.closed_by_peer()
        refused.close()
        # A session that ends gives its place back.
        busy.pop().close()
        deadline = time.monotonic() + 60
        while True:
            s = RawSession(catcher.port)
            if s.greeting.startswith("220 "):
                break
            s.close()
            assert time.monotonic() < deadline, "no place came back"
            time.sleep(0.05)
        assert s.say("QUIT").startswith("221")
        s.close()
        for s in busy:
            assert s.say(".").startswith("250")
    finally:
        for s in busy:
            s.close()


def test_an_envelope_past_its_recipient_count_is_refused_452(host, catcher):
    s = RawSession(catcher.port)
    try:
        assert s.say("EHLO client.test").startswith("250")
        assert s.say("MAIL FROM:<a@example.test>").startswith("250")
        long_address = "r" * 60000 + "@example.test"
        replies = [s.say(f"RCPT TO:<{i}{long_address}>") for i in range(110)]
        assert replies[:100] == ["250 2.1.5 Ok"] * 100
        assert set(replies[100:]) == {"452 4.5.3 Error: too many recipients"}
        assert s.say("DATA").startswith("354")
        s.send(b"Subject: wide\r\n\r\nbody\r\n")
        assert s.say(".").startswith("250")
        # What is stored and announced holds the accepted recipients only.
        event = host.wait_event("mailcatcher:message")
        assert len(json.dumps(event)) < 100 * 60100 + 100000
        assert s.say("QUIT").startswith("221")
    finally:
        s.close()
