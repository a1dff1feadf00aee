"""An FTP session the server closed while it sat idle (proftpd's TimeoutIdle,
which says "421" and closes), through zolvet-host: every road of the client
ends at once with the server's own reply, the session is dropped and
reported, and the next command finds it gone."""
import base64
import time
from pathlib import Path

import pytest

from ftp_fixtures import Proftpd
from http_fixtures import certs  # noqa: F401

CLOSE_WAIT = "08"
CLOSED = "Invalid response: [421] Idle timeout (2 seconds): closing control connection"
# Over TLS proftpd closes without its reply: the close is what there is to say.
ENDINGS = {"ftp": {CLOSED}, "ftps": {CLOSED, "Secure error: stream truncated"}}


@pytest.fixture
def proftpd(tmp_path, certs):
    server = Proftpd(tmp_path / "proftpd", certs, extra="\nTimeoutIdle 2\n")
    server.put("a.txt", b"hello")
    yield server
    server.stop()


def closed_by_server(pid, port):
    """Whether the host holds a connection to `port` that the peer has closed."""
    for table in ("tcp", "tcp6"):
        try:
            lines = Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            remote_port = int(fields[2].split(":")[1], 16)
            if remote_port == port and fields[3] == CLOSE_WAIT:
                return True
    return False


def wait_closed(host, server):
    deadline = time.monotonic() + 60
    while not closed_by_server(host.proc.pid, server.port):
        assert time.monotonic() < deadline, "the server did not close the idle session"
        time.sleep(0.05)


def idle_until_closed(host, server, conn_id, protocol):
    """Connects, uses the session once, and waits for the server's idle close."""
    host.call("ftp_connect", server.connect_args(conn_id, protocol=protocol))
    assert {e["name"] for e in host.call("ftp_list_dir", {"connId": conn_id, "path": "/"})} >= {"a.txt"}
    wait_closed(host, server)


def roads(local):
    upload = local / "up.bin"
    upload.write_bytes(b"up")
    return [
        ("ftp_list_dir", {"path": "/"}),
        ("ftp_read_text", {"path": "/a.txt"}),
        ("ftp_write_text", {"path": "/x.txt", "content": "x"}),
        ("ftp_mkdir", {"path": "/d"}),
        ("ftp_rename", {"from": "/a.txt", "to": "/b.txt"}),
        ("ftp_delete", {"path": "/a.txt", "isDir": False}),
        ("ftp_download", {"transferId": "dl", "remotePath": "/a.txt", "localPath": str(local / "a.txt"),
                          "localDir": str(local)}),
        ("ftp_upload", {"transferId": "ul", "localPath": str(upload), "remotePath": "/up.bin"}),
        ("chunked", {}),
        ("ftp_check", {}),
    ]


@pytest.mark.parametrize("protocol", ["ftp", "ftps"])
def test_every_road_ends_at_once_with_the_servers_reply(start_host, proftpd, tmp_path, certs, protocol):
    local = tmp_path / "local"
    local.mkdir()
    host = start_host(env={"SSL_CERT_FILE": str(certs.ca)})
    for n, (command, args) in enumerate(roads(local)):
        conn_id = f"p{n}"
        if command == "chunked":
            host.call("ftp_connect", proftpd.connect_args(conn_id, protocol=protocol))
            host.call("ftp_upload_begin", {"connId": conn_id, "transferId": "ch", "remotePath": "/ch.bin",
                                           "size": 2})
            host.call("ftp_upload_chunk", {"transferId": "ch", "dataBase64": base64.b64encode(b"ch").decode()})
            wait_closed(host, proftpd)
            command, args = "ftp_upload_finish", {"transferId": "ch"}
        else:
            idle_until_closed(host, proftpd, conn_id, protocol)
            args = {"connId": conn_id, **args}
        answer = host.answer(host.send(command, args))
        # The server's own words, not a time-out after a wait.
        lost = host.wait_event("ftp:connection_lost", lambda p: p["connId"] == conn_id)["payload"]
        assert lost["reason"] in ENDINGS[protocol], (command, lost)
        ending = lost["reason"]
        if command == "ftp_check":
            assert answer == {"id": answer["id"], "ok": False}
        elif command in ("ftp_download", "ftp_upload"):
            final = host.wait_event("ftp:transfer_progress", lambda p: p["done"] and p["transferId"] == args["transferId"])
            assert final["payload"]["error"].endswith(ending), (command, final)
        else:
            assert answer.get("err", "").endswith(ending), (command, answer)
        assert host.error_of("ftp_list_dir", {"connId": conn_id, "path": "/"}) == f"not connected: {conn_id}"
