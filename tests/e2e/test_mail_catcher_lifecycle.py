"""Starting, stopping and reporting the mail catcher through zolvet-host."""
import smtplib
import socket
import time

import pytest

from mail_fixtures import EHLO_NAME, catcher  # noqa: F401

STATUS_KEYS = ["running", "port", "host", "count", "unread", "lastError"]


def test_status_before_any_start(host):
    status = host.call("mail_catcher_status")
    assert list(status) == STATUS_KEYS
    assert status == {"running": False, "port": None, "host": "127.0.0.1", "count": 0, "unread": 0,
                      "lastError": None}


def test_port_in_use_is_reported_and_cleared_by_the_next_start_only(host):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    try:
        text = f"Port {port} is already in use (another mail catcher such as Mailpit or MailHog may be running)"
        assert host.error_of("mail_catcher_start", {"port": port}) == text
        assert host.call("mail_catcher_status")["lastError"] == text
        # A stop leaves the last error; a successful start clears it.
        assert host.call("mail_catcher_stop")["lastError"] == text
        started = host.call("mail_catcher_start", {"port": 0})
        assert started["running"] and started["port"] > 0 and started["lastError"] is None
    finally:
        holder.close()


def test_start_while_running_and_concurrent_starts_bind_once(host):
    first, second = host.send("mail_catcher_start", {"port": 0}), host.send("mail_catcher_start", {"port": 0})
    a, b = host.answer(first)["ok"], host.answer(second)["ok"]
    assert a["running"] and a == b
    # A start naming another port leaves the running listener alone.
    assert host.call("mail_catcher_start", {"port": 1})["port"] == a["port"]
    assert host.call("mail_catcher_stop")["running"] is False
    assert host.call("mail_catcher_stop") == {"running": False, "port": None, "host": "127.0.0.1", "count": 0,
                                              "unread": 0, "lastError": None}


@pytest.mark.parametrize("args", [{}, {"port": -1}, {"port": 65536}, {"port": "25"}, {"port": 25.5}])
def test_port_argument_is_checked_before_the_body(host, args):
    assert host.error_of("mail_catcher_start", args).startswith(
        "invalid args `port` for command `mail_catcher_start`: ")
    assert host.call("mail_catcher_status")["running"] is False


def test_stop_closes_the_port_while_an_open_session_still_delivers(host, catcher):
    client = catcher.smtp()
    client.ehlo()
    stopped = host.call("mail_catcher_stop")
    assert stopped["running"] is False and stopped["port"] is None
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", catcher.port), timeout=5)
    client.sendmail("a@example.test", ["b@example.test"], b"Subject: after stop\r\n\r\nstill here\r\n")
    client.quit()
    assert host.wait_event("mailcatcher:message")["payload"]["subject"] == "after stop"
    assert host.call("mail_catcher_status")["count"] == 1


def test_first_command_removes_the_folder_of_older_versions(start_host, tmp_path):
    legacy = tmp_path / "data" / "com.zolvet.app" / "mail-catcher"
    (legacy / "inbox").mkdir(parents=True)
    (legacy / "inbox" / "1.eml").write_text("old")
    host = start_host()
    host.call("mail_catcher_status")
    assert not legacy.exists()
    # Later commands do not look again.
    legacy.mkdir()
    host.call("mail_catcher_status")
    assert legacy.exists()


def test_exit_does_not_wait_for_an_idle_client(host, catcher):
    idle = socket.create_connection(("127.0.0.1", catcher.port), timeout=30)
    assert idle.recv(100).startswith(b"220 ")
    started = time.monotonic()
    assert host.close() == 0
    assert time.monotonic() - started < 20
    assert idle.recv(100) == b""
    idle.close()


def test_exit_does_not_wait_for_a_client_that_reads_no_reply(host, catcher):
    """A client that sends commands and never reads leaves its session
    waiting to write a reply; the exit ends it all the same."""
    stalled = socket.create_connection(("127.0.0.1", catcher.port), timeout=30)
    assert stalled.recv(100).startswith(b"220 ")
    stalled.setblocking(False)
    flood = b"NOOP\r\n" * 100_000
    sent, refused = 0, 0
    while refused < 50:  # until both sides' buffers stay full: the session waits on its reply
        try:
            sent += stalled.send(flood)
            refused = 0
        except BlockingIOError:
            refused += 1
            time.sleep(0.01)
    assert sent > 1_000_000  # far more replies than a socket buffer holds
    started = time.monotonic()
    assert host.close() == 0
    assert time.monotonic() - started < 20
    stalled.close()


def test_smtplib_sees_the_advertised_extensions(catcher):
    with smtplib.SMTP("127.0.0.1", catcher.port, local_hostname=EHLO_NAME, timeout=30) as s:
        code, _ = s.ehlo()
        assert code == 250
        assert s.esmtp_features["size"] == "26214400"
        assert {"8bitmime", "pipelining", "auth", "smtputf8"} <= set(s.esmtp_features)
