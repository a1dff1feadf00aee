"""FTPS through zolvet-host against proftpd with explicit TLS: trust through
the default verify paths, name checks, protected data connections that
resume the control connection's TLS session."""
import pytest

from ftp_fixtures import Proftpd, Vsftpd
from http_fixtures import certs  # noqa: F401


@pytest.fixture
def proftpd(tmp_path, certs):
    server = Proftpd(tmp_path / "proftpd", certs)
    yield server
    server.stop()


def test_trusted_ftps_lists_over_a_protected_data_connection(start_host, proftpd, certs):
    proftpd.put("docs/readme.txt", b"hello")
    proftpd.put(".profile", b"x")
    host = start_host(env={"SSL_CERT_FILE": str(certs.ca)})
    assert host.call("ftp_connect", proftpd.connect_args()) == {"home": "/"}
    # proftpd refuses a protected data connection that does not resume the
    # control connection's session, so a listing proves the reuse.
    listing = host.call("ftp_list_dir", {"connId": "p1", "path": "/docs"})
    assert [(e["name"], e["path"], e["size"]) for e in listing] == [("readme.txt", "/docs/readme.txt", 5)]
    assert ".profile" in [e["name"] for e in host.call("ftp_list_dir", {"connId": "p1", "path": "/", "showHidden": True})]
    host.call("ftp_mkdir", {"connId": "p1", "path": "/made"})
    assert (proftpd.root / "made").is_dir()
    assert host.call("ftp_check", {"connId": "p1"}) is True
    # The certificate names 127.0.0.1 and localhost, so a name works as well.
    assert host.call("ftp_connect", proftpd.connect_args(conn_id="p2", host="localhost")) == {"home": "/"}


def test_untrusted_certificate_is_refused(host, proftpd):
    err = host.error_of("ftp_connect", proftpd.connect_args())
    assert err.startswith("ftps tls upgrade failed: Secure error: certificate verify failed"), err


def test_plain_ftp_on_the_same_server(start_host, proftpd):
    proftpd.put("f.txt", b"abc")
    host = start_host()
    host.call("ftp_connect", proftpd.connect_args(protocol="ftp"))
    assert [e["name"] for e in host.call("ftp_list_dir", {"connId": "p1", "path": "/"})] == ["f.txt"]


def test_vsftpd_requiring_session_reuse(start_host, tmp_path, certs):
    server = Vsftpd(tmp_path / "vsftpd", certs)
    try:
        (server.root / "pub").mkdir()
        (server.root / "readme").write_bytes(b"hi")
        host = start_host(env={"SSL_CERT_FILE": str(certs.ca)})
        assert host.call("ftp_connect", server.connect_args()) == {"home": "/"}
        assert [(e["name"], e["isDir"]) for e in host.call("ftp_list_dir", {"connId": "v1", "path": "/"})] == \
            [("pub", True), ("readme", False)]
        # Plain FTP is refused by this server before any password is sent.
        err = host.error_of("ftp_connect", server.connect_args(conn_id="v2", protocol="ftp"))
        assert err.startswith("ftp login failed: Invalid response: [530] "), err
    finally:
        server.stop()
