"""SMTP conversations with the mail catcher, byte for byte and with real clients."""
import shutil
import subprocess

import pytest

from mail_fixtures import EHLO_NAME, catcher  # noqa: F401

LIMIT = 26_214_400


def stored_raw(host, message_id):
    return host.call("mail_catcher_raw", {"id": message_id}).encode()


def test_greeting_and_replies_of_a_whole_dialogue(host, catcher):
    s = catcher.raw()
    assert s.greeting == "220 Zolvet mail catcher ESMTP"
    dialogue = [
        ("EHLO x", "250-zolvet\r\n250-SIZE 26214400\r\n250-8BITMIME\r\n250-PIPELINING\r\n250-AUTH PLAIN LOGIN\r\n"
                   "250 SMTPUTF8"),
        ("HELO x", "250 zolvet"),
        ("   ", "500 5.5.2 Error: bad syntax"),
        ("STARTTLS", "502 5.5.1 STARTTLS not supported: this is a plaintext loopback catcher"),
        ("RCPT TO:<a@b>", "503 5.5.1 Error: need MAIL command"),
        ("DATA", "503 5.5.1 Error: need MAIL command"),
        ("mail from: <x@y>", "250 2.1.0 Ok"),
        ("DATA", "503 5.5.1 Error: need RCPT command"),
        ("AUTH PLAIN abc", "503 5.5.1 Error: MAIL transaction in progress"),
        ("MAIL FROM:<x@y>", "503 5.5.1 Error: nested MAIL command"),
        ("RCPT TO:<>", "501 5.1.3 Bad recipient address syntax"),
        ("RCPT <a@b>", "501 5.5.4 Syntax: RCPT TO:<address>"),
        ("RSET", "250 2.0.0 Ok"),
        ("MAIL FROM:<> SIZE=26214400", "250 2.1.0 Ok"),
        ("RSET", "250 2.0.0 Ok"),
        ("MAIL FROM:<x@y> size=26214401", "552 5.3.4 Message size exceeds fixed maximum message size"),
        ("MAIL FROM:<x@y> SIZE=99999999999999999999", "552 5.3.4 Message size exceeds fixed maximum message size"),
        ("MAIL FROM:<x@y> SIZE=", "501 5.5.4 Syntax: SIZE=<bytes>"),
        ("MAIL FROM:<x@y> SIZE=12k", "501 5.5.4 Syntax: SIZE=<bytes>"),
        ("MAIL FROM x@y", "501 5.5.4 Syntax: MAIL FROM:<address>"),
        ("MAIL: FROM:bare@example.test", "250 2.1.0 Ok"),
        ("RSET", "250 2.0.0 Ok"),
        ("AUTH PLAIN", "334 "),
        ("*", "501 5.7.0 Authentication aborted"),
        ("AUTH LOGIN", "334 VXNlcm5hbWU6"),
        ("dXNlcg==", "334 UGFzc3dvcmQ6"),
        ("cGFzcw==", "235 2.7.0 Authentication successful"),
        ("AUTH LOGIN dXNlcg==", "334 UGFzc3dvcmQ6"),
        ("*", "501 5.7.0 Authentication aborted"),
        ("AUTH CRAM-MD5", "504 5.5.4 Unrecognized authentication type"),
        ("AUTH", "504 5.5.4 Unrecognized authentication type"),
        ("VRFY someone", "252 2.0.0 Cannot VRFY user, but will accept message and attempt delivery"),
        ("EXPN list", "502 5.5.1 Command not implemented"),
        ("HELP", "502 5.5.1 Command not implemented"),
        ("NOOP", "250 2.0.0 Ok"),
        ("BDAT 10", "500 5.5.2 Error: command not recognized"),
        ("QUIT", "221 2.0.0 Bye"),
    ]
    for line, expected in dialogue:
        assert (line, s.say(line)) == (line, expected)
    assert s.closed_by_peer()
    assert host.call("mail_catcher_status")["count"] == 0


def test_data_is_unstuffed_and_stored_with_crlf_line_ends(host, catcher):
    s = catcher.raw()
    for line in ["MAIL FROM:<from@example.test>", "RCPT TO:<to@example.test>", "DATA"]:
        s.say(line)
    # Bare LF lines, a doubled dot, a dot before a letter, and a lone dot ends it.
    s.send(b"Subject: dots\n\n..\n.x\nplain\r\n.\r\n")
    reply = s.reply()
    assert reply.startswith("250 2.0.0 Ok: queued as ")
    message_id = int(reply.rsplit(" ", 1)[1])
    assert stored_raw(host, message_id) == b"Subject: dots\r\n\r\n.\r\nx\r\nplain\r\n"
    event = host.wait_event("mailcatcher:message")["payload"]
    assert (event["id"], event["read"], event["from"], event["to"]) == \
        (message_id, False, "from@example.test", ["to@example.test"])


def test_pipelined_commands_are_answered_in_order(host, catcher):
    s = catcher.raw()
    s.send(b"EHLO x\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nRCPT TO:<c@x>\r\nDATA\r\nSubject: one\r\n\r\nbody\r\n.\r\n"
           b"MAIL FROM:<a@x>\r\nRCPT TO:<d@x>\r\nDATA\r\nSubject: two\r\n\r\nbody\r\n.\r\nQUIT\r\n")
    replies = [s.reply() for _ in range(11)]
    assert [r[:3] for r in replies] == ["250", "250", "250", "250", "354", "250", "250", "250", "354", "250", "221"]
    first, second = int(replies[5].rsplit(" ", 1)[1]), int(replies[9].rsplit(" ", 1)[1])
    assert second > first
    events = [host.wait_event("mailcatcher:message")["payload"] for _ in range(2)]
    assert [(e["id"], e["to"]) for e in events] == [(first, ["b@x", "c@x"]), (second, ["d@x"])]


@pytest.mark.parametrize("length, end, too_long", [
    (65_535, b"\r\n", False), (65_536, b"\r\n", True), (65_536, b"\n", False), (65_537, b"\n", True)])
def test_command_line_limit_counts_the_carriage_return(catcher, length, end, too_long):
    s = catcher.raw()
    line = b"NOOP " + b"x" * (length - 5)
    assert s.say(line, end) == ("500 5.5.2 Error: line too long" if too_long else "250 2.0.0 Ok")
    assert s.say("NOOP") == "250 2.0.0 Ok"


def test_message_size_limit_at_the_end_marker(host, catcher):
    s = catcher.raw()
    head = b"Subject: big\r\n\r\n"
    # Lines of 1,000 bytes plus CR LF; the last one pads to exactly the limit.
    filler = (b"y" * 1000 + b"\r\n")
    count, rest = divmod(LIMIT - len(head), len(filler))
    body = head + filler * count + b"z" * (rest - 2) + b"\r\n"
    assert len(body) == LIMIT
    for extra, expected in [(b"", "250 2.0.0 Ok: queued as "), (b"z", "552 5.3.4 Message too big for system")]:
        s.say("MAIL FROM:<a@x>")
        s.say("RCPT TO:<b@x>")
        assert s.say("DATA").startswith("354")
        s.send(body[:-2] + extra + b"\r\n.\r\n")
        assert s.reply().startswith(expected)
    # After the refusal the envelope is gone.
    assert s.say("RCPT TO:<b@x>") == "503 5.5.1 Error: need MAIL command"
    assert host.call("mail_catcher_status")["count"] == 1
    assert len(stored_raw(host, host.call("mail_catcher_list", {"limit": 1, "offset": 0})["items"][0]["id"])) == LIMIT


def test_an_over_long_data_line_refuses_the_message_and_the_session_goes_on(host, catcher):
    s = catcher.raw()
    s.say("MAIL FROM:<a@x>")
    s.say("RCPT TO:<b@x>")
    s.say("DATA")
    s.send(b"Subject: x\r\n\r\n" + b"q" * 70_000 + b"\r\nmore\r\n.\r\n")
    assert s.reply() == "552 5.3.4 Message too big for system"
    assert s.say("NOOP") == "250 2.0.0 Ok"
    assert host.call("mail_catcher_status")["count"] == 0


def test_a_session_that_breaks_off_in_data_stores_nothing(host, catcher):
    s = catcher.raw()
    s.say("MAIL FROM:<a@x>")
    s.say("RCPT TO:<b@x>")
    s.say("DATA")
    s.send(b"Subject: cut\r\n\r\nhalf a mess")
    s.close()
    # The catcher still serves the next client, and nothing was stored.
    message_id = catcher.send(b"Subject: whole\r\n\r\nbody\r\n")
    page = catcher.list()
    assert [m["subject"] for m in page["items"]] == ["whole"] and page["items"][0]["id"] == message_id


@pytest.mark.skipif(not shutil.which("swaks"), reason="swaks is installed by scripts/install-deps.sh --tests")
@pytest.mark.parametrize("extra", [["--pipeline"], ["--auth", "PLAIN"], ["--auth", "LOGIN"]])
def test_swaks_delivers(host, catcher, extra):
    auth = ["--auth-user", "user", "--auth-password", "secret"] if "--auth" in extra else []
    out = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(catcher.port), "--helo", EHLO_NAME,
                          "--from", "swaks@example.test", "--to", "one@example.test,two@example.test",
                          "--header", "Subject: from swaks", *extra, *auth],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "250 2.0.0 Ok: queued as " in out.stdout
    event = host.wait_event("mailcatcher:message")["payload"]
    assert event["subject"] == "from swaks" and event["from"] == "swaks@example.test"

