"""Texts the host hands to C libraries, which read them up to a NUL byte:
a NUL must be refused before anything is sent, never read as the prefix
("http://127.0.0.1:A\\0B/" as port A, "DELETE ... WHERE i > 0\\0 AND i = 3"
as a delete of every row, a password "pw\\0secret" as "pw")."""
import select
import socket

import pytest

from http_fixtures import certs, nginx, request, send, send_error, tinyproxy_auth  # noqa: F401
from mariadb_fixtures import mariadb  # noqa: F401
from postgres_fixtures import postgres  # noqa: F401

EXT = "com.example.dbm"
REFUSED_SQL = "SQL must not contain a NUL character"


class QuietListener:
    """A listening socket nothing accepts on: a connection that reached it
    waits in its backlog, where connected() sees it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]

    def connected(self):
        return bool(select.select([self.sock], [], [], 0)[0])

    def close(self):
        self.sock.close()


@pytest.fixture
def listeners():
    made = [QuietListener(), QuietListener()]
    yield made
    for listener in made:
        listener.close()


def test_a_nul_in_a_url_sends_nothing_anywhere(host, listeners):
    a, b = listeners
    token = {"Authorization": "Bearer SECRET"}
    # (A NUL in the path is no fault: the URL parser percent-encodes it, as browsers do.)
    for url in [f"http://127.0.0.1:{a.port}\0{b.port}/", f"http://127.0.0.1\0.{b.port}:{a.port}/"]:
        err = send_error(host, request(url, headers=token))
        assert err == f"builder error for url ({url}): URL must not contain a NUL character", err
        err = host.error_of("ai_stream_start", {"streamId": "s", "url": url, "headers": token, "body": "{}"})
        assert "URL must not contain a NUL character" in err, err
        err = host.error_of("oauth_client_credentials", {"request": {"token_url": url, "client_id": "c"}})
        assert "URL must not contain a NUL character" in err, err
    # The calls have answered: any connection they made is in a backlog now.
    assert not a.connected() and not b.connected()


def test_a_nul_in_proxy_credentials_or_a_passphrase_is_refused(host, nginx, certs, tinyproxy_auth):
    url = nginx.url("/hello.txt")
    proxy = {"enabled": True, "proxy_type": "http", "host": "127.0.0.1", "port": tinyproxy_auth.port}
    for username, password in [("proxyuser", "proxypass\0secret"), ("proxyuser\0x", "proxypass")]:
        err = send_error(host, request(url, proxy=dict(proxy, username=username, password=password)))
        assert err == "Failed to configure proxy: builder error: proxy credentials must not contain a NUL character"
    ok = send(host, request(url, proxy=dict(proxy, username="proxyuser", password="proxypass")))
    assert ok["status"] == 200

    # The archive is locked with "secret": "secret\0zzz" must not open it.
    mtls = f"https://127.0.0.1:{nginx.mtls_port}/whoami"
    pfx = {"domain": "127.0.0.1", "cert_type": "pfx", "cert_path": str(certs.client_pfx)}
    tls = {"ca_certs": [str(certs.ca)], "verify_ssl": True}
    err = send_error(host, request(mtls, tls=dict(tls, client_certs=[dict(pfx, passphrase="secret\0zzz")])))
    assert err == "TLS configuration error: the passphrase must not contain a NUL character", err
    r = send(host, request(mtls, tls=dict(tls, client_certs=[dict(pfx, passphrase="secret")])))
    assert (r["status"], r["data"]) == (200, "CN=zolvet-client")


# Per engine: how it spells a parameter, and how the test counts the table's rows.
ENGINES = ["postgres", "mysql", "sqlite"]


@pytest.fixture
def engine_db(request, host, tmp_path):
    engine = request.param
    if engine == "sqlite":
        path = tmp_path / "nt.db"
        host.call("db_sqlite_connect", {"extensionId": EXT, "connId": "c",
                                        "config": {"path": str(path), "createIfMissing": True}})
    else:
        server = request.getfixturevalue("postgres" if engine == "postgres" else "mariadb").plain
        host.call(f"db_{engine}_connect", {"extensionId": EXT, "connId": "c", "config": server.config()})
    run = lambda cmd, **args: host.call(f"db_{engine}_{cmd}", {"extensionId": EXT, "connId": "c",  # noqa: E731
                                                              "params": [], **args})
    run("query", sql="DROP TABLE IF EXISTS nt")
    run("query", sql="CREATE TABLE nt(i INTEGER)")
    run("query", sql="INSERT INTO nt VALUES (1), (2), (3)")
    return engine, run


@pytest.mark.parametrize("engine_db", ENGINES, indirect=True)
def test_a_nul_in_sql_runs_nothing_on_any_road(host, engine_db):
    engine, run = engine_db
    param = {"postgres": "$1", "mysql": "?", "sqlite": "?1"}[engine]
    bad = "DELETE FROM nt WHERE i > 0\0 AND i = 3"
    roads = [
        ("query", {"sql": bad}),
        ("query", {"sql": f"DELETE FROM nt WHERE i > {param}\0 AND i = 3", "params": [0]}),
        ("query", {"sql": bad, "multiStatement": True}),
        ("query_multi", {"sql": bad}),
        ("query_multi", {"sql": "SELECT 1", "contextSql": bad}),
        ("query_multi", {"sql": bad, "contextSql": "DELETE FROM nt WHERE i = 1"}),
        ("execute_batch", {"statements": [{"sql": "DELETE FROM nt WHERE i = 1"}, {"sql": bad}]}),
    ]
    for cmd, args in roads:
        err = host.error_of(f"db_{engine}_{cmd}", {"extensionId": EXT, "connId": "c", "params": [], **args})
        assert err == REFUSED_SQL, (cmd, args, err)
    rows = run("query", sql="SELECT count(*) FROM nt")["rows"]
    assert [[str(v) for v in row] for row in rows] == [["3"]]


def test_a_nul_in_a_postgres_text_parameter_is_refused(host, postgres):
    host.call("db_postgres_connect", {"extensionId": EXT, "connId": "c", "config": postgres.plain.config()})
    args = {"extensionId": EXT, "connId": "c", "sql": "SELECT $1::text AS v", "params": ["a\0b"]}
    assert host.error_of("db_postgres_query", args) == "query parameter must not contain a NUL character"
    assert host.call("db_postgres_query", dict(args, params=["ab"]))["rows"] == [["ab"]]
