"""What a database connection record hands the client libraries: texts they
read as C strings and files they open themselves. A NUL byte would cut a
name short (another database, user or host than the one asked for), and a
FIFO or device as a certificate file would hold the connect for ever."""
import os

import pytest

from mariadb_fixtures import mariadb  # noqa: F401
from postgres_fixtures import postgres  # noqa: F401

EXT = "com.example.dbm"
ENGINES = {"postgres": "db_postgres_connect", "mysql": "db_mysql_connect"}


@pytest.fixture
def host(start_host):
    return start_host()


def servers(engine, request):
    return request.getfixturevalue("postgres" if engine == "postgres" else "mariadb")


def connect_error(host, engine, config):
    return host.error_of(ENGINES[engine], {"extensionId": EXT, "connId": "c", "config": config}, timeout=60)


@pytest.mark.parametrize("engine", ENGINES)
def test_a_nul_in_any_text_is_refused_before_connecting(host, engine, request):
    plain = servers(engine, request).plain
    good = plain.config()
    for field in ["host", "user", "password", "database"]:
        config = dict(good, **{field: good[field] + "\0junk"})
        assert connect_error(host, engine, config) == \
            f"error with configuration: `{field}` must not contain a NUL character", field
    for field in ["sslRootCert", "sslClientCert", "sslClientKey"]:
        config = dict(good, sslMode="verify_ca", **{field: "/etc/ssl/certs/ca-certificates.crt\0.pem"})
        assert connect_error(host, engine, config) == \
            f"error with configuration: `{field}` must not contain a NUL character", field
    # The record as given still connects.
    host.call(ENGINES[engine], {"extensionId": EXT, "connId": "c", "config": good})


@pytest.mark.parametrize("engine", ENGINES)
def test_a_fifo_or_device_as_a_certificate_file_fails_at_once(host, engine, request, tmp_path):
    tls = servers(engine, request).tls
    pipe = tmp_path / "pipe.pem"
    os.mkfifo(pipe)
    for hostile in [str(pipe), "/dev/zero"]:
        for field in ["sslRootCert", "sslClientCert", "sslClientKey"]:
            config = tls.config(sslMode="verify_ca", sslRootCert=hostile if field == "sslRootCert" else None,
                                **({field: hostile} if field != "sslRootCert" else {}))
            if field != "sslRootCert":
                # Key and certificate go together; the other one is the same hostile file.
                config["sslClientCert" if field == "sslClientKey" else "sslClientKey"] = hostile
                config.pop("sslRootCert")
            assert connect_error(host, engine, config) == \
                f"error with configuration: {hostile}: not a regular file", (hostile, field)
