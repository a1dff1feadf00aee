"""SSH servers that never stop sending, through zolvet-host: the connect's
15-second bound holds inside the SSH library's reads, and a healthy SFTP
session keeps answering meanwhile."""
import threading
import time

from ftp_fixtures import hostile_peer, sshd, accept_next_prompt  # noqa: F401


def flood_without_line_feed(conn):
    chunk = b"x" * 65536
    while True:
        conn.sendall(chunk)


def flood_lines_without_identification(conn):
    chunk = b"not the identification line\r\n" * 2000
    while True:
        conn.sendall(chunk)


def test_a_flooding_server_fails_the_connect_at_its_deadline(host, hostile_peer, sshd):  # noqa: F811
    call = host.send("ftp_connect", sshd.connect_args(conn_id="healthy"))
    accept_next_prompt(host, sshd)
    assert "ok" in host.answer(call)

    peers = [hostile_peer(flood_without_line_feed) for _ in range(3)] + [hostile_peer(flood_lines_without_identification)]
    started = time.monotonic()
    calls = [(peer, host.send("ftp_connect", {"connId": f"flood{i}", "protocol": "sftp", "host": "127.0.0.1",
                                               "port": peer.port, "username": "u", "password": "p"}))
             for i, peer in enumerate(peers)]
    # The floods take no worker for good: the healthy session answers at once.
    while not any(host.answered(c) for _, c in calls) and time.monotonic() - started < 12:
        listing = host.call("ftp_list_dir", {"connId": "healthy", "path": str(sshd.root)}, timeout=10)
        assert isinstance(listing, list)
    for peer, c in calls:
        msg = host.answer(c, timeout=60)
        elapsed = time.monotonic() - started
        assert msg["err"].startswith(f"ssh handshake with 127.0.0.1:{peer.port} failed: "), msg
        assert elapsed >= 14, elapsed
    assert time.monotonic() - started < 45
    assert isinstance(host.call("ftp_list_dir", {"connId": "healthy", "path": str(sshd.root)}), list)
