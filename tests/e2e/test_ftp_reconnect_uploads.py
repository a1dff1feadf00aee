"""A chunked upload belongs to the session it began on: a connect that
reuses its connection id for another server ends it, and neither its cancel
nor its finish ever touches the new server."""
import base64

from ftp_fixtures import Sshd, accept_next_prompt, scripted_ftp  # noqa: F401


def b64(data):
    return base64.b64encode(data).decode()


def connect_sftp(host, server, conn_id):
    call = host.send("ftp_connect", server.connect_args(conn_id))
    accept_next_prompt(host, server)
    assert "ok" in host.answer(call)


def final(host, tid):
    return host.wait_event("ftp:transfer_progress", lambda p: p["transferId"] == tid and p["done"])["payload"]


def test_sftp_uploads_end_when_their_id_is_connected_to_another_server(host, tmp_path):
    a, b = Sshd(tmp_path / "a"), Sshd(tmp_path / "b")
    try:
        connect_sftp(host, a, "c")
        # Relative paths: each server resolves them in its own folder.
        for tid, path in [("u", "report.txt"), ("w", "other.txt")]:
            host.call("ftp_upload_begin", {"connId": "c", "transferId": tid, "remotePath": path, "size": 6})
            host.call("ftp_upload_chunk", {"transferId": tid, "dataBase64": b64(b"abc")})
        b.put("report.txt", b"B's own report")
        b.put("other.txt", b"B's other file")
        connect_sftp(host, b, "c")

        # The cancel of an upload begun on A deletes nothing on B.
        host.call("ftp_transfer_cancel", {"transferId": "u"})
        host.call("ftp_upload_begin", {"connId": "c", "transferId": "probe", "remotePath": "probe.txt", "size": 1})
        host.call("ftp_transfer_cancel", {"transferId": "probe"})
        assert final(host, "probe")["canceled"] is True
        assert (b.root / "report.txt").read_bytes() == b"B's own report"
        assert not (b.root / "probe.txt").exists()

        # The other upload ended with its session: no piece or finish of it
        # goes to B.
        for cmd, args in [("ftp_upload_chunk", {"transferId": "w", "dataBase64": b64(b"def")}),
                          ("ftp_upload_finish", {"transferId": "w"})]:
            assert host.error_of(cmd, args) == "unknown transfer: w", cmd
        assert (b.root / "other.txt").read_bytes() == b"B's other file"
        # What reached A stays there, as far as it was written.
        assert (a.root / "report.txt").read_bytes() == b"abc"
        assert [e for e in host.events("ftp:transfer_progress") if e["payload"]["transferId"] in ("u", "w")] == []
    finally:
        a.stop()
        b.stop()


def test_a_staged_upload_is_not_sent_to_the_server_its_id_was_reconnected_to(start_host, scripted_ftp, tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    a, b = scripted_ftp(), scripted_ftp()
    host = start_host(env={"TMPDIR": str(temp)})
    host.call("ftp_connect", a.connect_args("c"))
    host.call("ftp_upload_begin", {"connId": "c", "transferId": "t", "remotePath": "/meant-for-a.bin", "size": 4})
    host.call("ftp_upload_chunk", {"transferId": "t", "dataBase64": b64(b"data")})
    host.call("ftp_connect", b.connect_args("c"))
    assert host.error_of("ftp_upload_finish", {"transferId": "t"}) == "unknown transfer: t"
    assert not (b.root / "meant-for-a.bin").exists() and not (a.root / "meant-for-a.bin").exists()
    assert list(temp.iterdir()) == []
    # The id works on the new server as usual.
    host.call("ftp_upload_begin", {"connId": "c", "transferId": "t2", "remotePath": "/for-b.bin", "size": 2})
    host.call("ftp_upload_chunk", {"transferId": "t2", "dataBase64": b64(b"ok")})
    host.call("ftp_upload_finish", {"transferId": "t2"})
    assert (b.root / "for-b.bin").read_bytes() == b"ok"
