"""Every request/response socket the host accepts or connects leaves small
writes unbuffered (TCP_NODELAY), seen in strace's record of the host's
setsockopt calls while one connection is made."""
import re
import shutil
import signal
import socket
import subprocess
from pathlib import Path

import pytest

from ftp_fixtures import accept_next_prompt, scripted_ftp, sshd  # noqa: F401  (fixtures)
from mcp_endpoint_fixtures import raw_exchange, request_bytes, start_mcp_host
from ws_fixtures import ws_server  # noqa: F401  (fixture)
from http_fixtures import certs  # noqa: F401  (fixture of ws_server)

STRACE = shutil.which("strace")
NODELAY = re.compile(r"setsockopt\(\d+, SOL_TCP, TCP_NODELAY, \[1\], 4\) = 0")


def nodelay_calls(host, tmp_path, action) -> int:
    """The TCP_NODELAY settings of every thread of the host while `action` runs."""
    out = tmp_path / "setsockopt.txt"
    traced = subprocess.Popen([STRACE, "-f", "-e", "trace=setsockopt", "-o", str(out), "-p", str(host.proc.pid)],
                              stderr=subprocess.PIPE, text=True)
    # With -f, strace says "Process N attached with M threads" once all are.
    for line in traced.stderr:
        if "attached" in line:
            break
    try:
        action()
    finally:
        traced.send_signal(signal.SIGINT)
        traced.communicate(timeout=60)
    return len(NODELAY.findall(out.read_text()))


def talk(port, greeting: bool, data: bytes):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        if greeting:
            assert s.recv(4096)
        s.sendall(data)
        assert s.recv(65536)


# Each case: (host, the action that makes one connection of that road).
def mcp_endpoint(start_host, tmp_path, fixture):
    host, port = start_mcp_host(start_host, tmp_path)
    return host, lambda: raw_exchange(port, request_bytes(port, {"jsonrpc": "2.0", "id": 1, "method": "ping"}))


def mail_catcher(start_host, tmp_path, fixture):
    host = start_host()
    port = host.call("mail_catcher_start", {"port": 0})["port"]
    return host, lambda: talk(port, True, b"QUIT\r\n")


def mock_server(start_host, tmp_path, fixture):
    host = start_host()
    port = host.call("mock_start", {"dataset": {"routes": []}, "preferredPort": 0})["port"]
    return host, lambda: talk(port, False, b"GET /mock/c/a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")


def oauth_callback(start_host, tmp_path, fixture):
    host = start_host()
    port = host.call("oauth_bind_callback", {"expectedState": "s"})

    def action():
        waiting = host.send("oauth_await_callback")
        talk(port, False, b"GET /callback?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert host.answer(waiting)["ok"]["code"] == "c"
    return host, action


def ftp_control(start_host, tmp_path, fixture):
    host, server = start_host(), fixture("scripted_ftp")()
    return host, lambda: host.call("ftp_connect", server.connect_args())


def sftp_session(start_host, tmp_path, fixture):
    host, server = start_host(), fixture("sshd")

    def action():
        call = host.send("ftp_connect", server.connect_args())
        accept_next_prompt(host, server)
        assert "ok" in host.answer(call)
    return host, action


def websocket(start_host, tmp_path, fixture):
    host, server = start_host(), fixture("ws_server")

    def action():
        assert host.call("ws_connect", {"id": "w", "url": server.url("/echo")}) is None
        host.wait_event("ws-open-w", timeout=30)
    return host, action


@pytest.mark.skipif(STRACE is None, reason="needs strace to see the host's socket options")
@pytest.mark.parametrize("road", [mcp_endpoint, mail_catcher, mock_server, oauth_callback, ftp_control, sftp_session,
                                  websocket], ids=lambda road: road.__name__)
def test_each_accepted_or_connected_exchange_socket_sends_small_writes_at_once(start_host, tmp_path, request, road):
    host, action = road(start_host, tmp_path, request.getfixturevalue)
    assert nodelay_calls(host, tmp_path, action) >= 1
