"""Database connections kept in the vault, through zolvet-host: saving them,
reading them back without the password, setting the password, and the DB
Manager's connect with the stored password against MariaDB and PostgreSQL
servers from Debian (with TLS and without)."""
import socket
import time

import pytest

from http_fixtures import Listener
from mariadb_fixtures import DATABASE, PASSWORD, USER, RecordingProxy, mariadb  # noqa: F401
import postgres_fixtures as pg
from postgres_fixtures import postgres  # noqa: F401
from vault_fixtures import PASSPHRASE, bootstrap

DBM = "com.zolvet.db-manager"
OWNER_ONLY = "vault connections belong to the DB Manager"
CIPHER_SQL = "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'SSL_CIPHER'"


@pytest.fixture
def vault(host):
    """A host with a vault set up and unlocked."""
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    return host


def save(host, item, action="keep", password=None):
    args = {"item": item, "passwordAction": action}
    if password is not None:
        args["password"] = password
    return host.call("vault_db_connection_save", args)


def save_error(host, item, action="keep", **extra):
    return host.error_of("vault_db_connection_save", {"item": item, "passwordAction": action, **extra})


def stored(host, item_id):
    """The item as the vault holds it, password included."""
    return host.call("vault_get_item", {"id": item_id})


def item_count(host):
    return len(host.call("vault_list"))


def connect(host, conn, config, engine="mysql", ext=DBM):
    return host.call("db_connect_vault", {"extensionId": ext, "connId": conn, "engine": engine, "config": config})


def connect_error(host, conn, config, engine="mysql", ext=DBM):
    return host.error_of("db_connect_vault", {"extensionId": ext, "connId": conn, "engine": engine, "config": config})


def query(host, conn, sql):
    return host.call("db_mysql_query", {"extensionId": DBM, "connId": conn, "sql": sql, "params": []})["rows"]


def server_item(server, **extra):
    data = {"engine": "mysql", "host": "127.0.0.1", "port": server.port, "database": DATABASE, "username": USER,
            **extra}
    return {"name": f"MariaDB {server.port}", "data": data}


def wait_for(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.05)


def test_save_applies_the_password_rule(vault):
    host = vault
    # A new item with "keep" stores no password, also when the data carries one.
    env = save(host, {"name": "Prod", "data": {"host": "db", "port": 5432, "password": "typed"}})
    assert "data" not in env and (env["type"], env["name"], env["sync"], env["favorite"]) == \
        ("dbConnection", "Prod", "inherit", False)
    assert env["index"] == {"engine": "mysql", "host": "db", "port": 5432, "username": "", "database": ""}
    host.wait_event("vault:changed", lambda p: p == {"id": env["id"], "op": "put"})
    assert stored(host, env["id"])["data"] == {"host": "db", "port": 5432}
    info = host.call("vault_db_connection_info", {"id": env["id"]})
    assert (info["data"], info["hasPassword"]) == ({"host": "db", "port": 5432}, False)
    assert list(info)[-1] == "hasPassword"

    # "set" stores the argument as given (the empty string too), never the data's copy.
    save(host, {"id": env["id"], "name": "Prod", "data": {"host": "db", "password": "typed"}}, "set", "")
    assert stored(host, env["id"])["data"] == {"host": "db", "password": ""}
    assert host.call("vault_db_connection_info", {"id": env["id"]})["hasPassword"] is True
    save(host, {"id": env["id"], "name": "Prod", "data": {"host": "db"}}, {"set": None}, " s3cret ")

    # "keep" carries the stored password over while the other keys are replaced.
    save(host, {"id": env["id"], "name": "Prod 2", "data": {"host": "db2", "notes": "n", "password": "typed"}})
    assert stored(host, env["id"])["data"] == {"host": "db2", "notes": "n", "password": " s3cret "}
    info = host.call("vault_db_connection_info", {"id": env["id"]})
    assert (info["name"], info["data"], info["hasPassword"]) == ("Prod 2", {"host": "db2", "notes": "n"}, True)
    assert "s3cret" not in str(info)

    save(host, {"id": env["id"], "name": "Prod 2", "data": {"host": "db2", "password": "typed"}}, {"forget": None})
    assert stored(host, env["id"])["data"] == {"host": "db2"}

    # Without data, "set" stores an item holding only the password.
    bare = save(host, {"name": "Bare"}, "set", "pw")
    assert stored(host, bare["id"])["data"] == {"password": "pw"}


def test_save_keeps_sync_and_favourite_unless_given(vault):
    host = vault
    env = save(host, {"name": "Conn", "sync": "off", "favorite": True, "data": {}})
    assert (env["sync"], env["favorite"]) == ("off", True)
    again = save(host, {"id": env["id"], "name": "Conn", "sync": None, "favorite": None, "data": {}})
    assert (again["sync"], again["favorite"]) == ("off", True)
    created = save(host, {"id": None, "name": "New", "sync": None, "data": {}})
    assert created["id"] != env["id"] and (created["sync"], created["favorite"]) == ("inherit", False)


def test_save_refusals_write_nothing(vault):
    host = vault
    login = host.call("vault_put_item", {"item": {"type": "password", "name": "Mail",
                                                  "data": {"username": "ann", "password": "mail-pw"}}})
    before = item_count(host)
    refused = [
        ({"name": "X", "data": {}}, "set", {}, "password_required"),
        ({"name": "X", "data": "host=db"}, "keep", {}, "data must be an object"),
        ({"data": {}}, "keep", {}, "name must be 1-200 characters"),
        ({"name": None, "data": {}}, "keep", {}, "invalid connection: invalid type: null, expected a string"),
        ({"id": 5, "name": "X", "data": {}}, "keep", {},
         "invalid connection: invalid type: integer `5`, expected a string"),
        ({"name": "X", "favorite": "yes", "data": {}}, "keep", {},
         'invalid connection: invalid type: string "yes", expected a boolean'),
        ({"id": login["id"], "name": "X", "data": {}}, "keep", {}, "not_a_db_connection"),
        ({"id": "7a0c9c52-8f43-4a53-9d4e-6f3f0d0b2a11", "name": "X", "data": {}}, "keep", {}, "item not found"),
    ]
    for item, action, extra, error in refused:
        assert save_error(host, item, action, **extra) == error, item
    assert host.error_of("vault_db_connection_info", {"id": login["id"]}) == "not_a_db_connection"
    assert host.error_of("vault_db_set_password", {"id": login["id"], "password": "x"}) == "not_a_db_connection"
    for action in ("Keep", {"keep": None, "set": None}, 1):
        error = save_error(host, {"name": "X", "data": {}}, action)
        assert error.startswith("invalid args `passwordAction` for command `vault_db_connection_save`: "), error
    assert "`set`, `keep`, `forget`" in save_error(host, {"name": "X", "data": {}}, "Keep")
    assert item_count(host) == before
    assert stored(host, login["id"])["data"] == {"username": "ann", "password": "mail-pw"}
    assert host.error_of("vault_db_connection_info", {"id": "nope"}) == "item not found"

    host.call("vault_lock")
    for cmd, args in (("vault_db_connection_info", {"id": login["id"]}),
                      ("vault_db_set_password", {"id": login["id"]}),
                      ("vault_db_connection_save", {"item": {"name": "X", "data": {}}, "passwordAction": "keep"})):
        assert host.error_of(cmd, args) == "vault_locked", cmd


def test_set_password_changes_only_the_password(vault):
    host = vault
    env = save(host, {"name": "Conn", "sync": "off", "favorite": True, "data": {"host": "db", "notes": "n"}}, "set",
               "old")
    changed = host.call("vault_db_set_password", {"id": env["id"], "password": "new"})
    assert "data" not in changed and (changed["name"], changed["sync"], changed["favorite"]) == ("Conn", "off", True)
    assert stored(host, env["id"])["data"] == {"host": "db", "notes": "n", "password": "new"}
    cleared = host.call("vault_db_set_password", {"id": env["id"], "password": None})
    assert (cleared["name"], cleared["sync"], cleared["favorite"]) == ("Conn", "off", True)
    assert stored(host, env["id"])["data"] == {"host": "db", "notes": "n"}

    # The generic write stores any password; the public view still hides it.
    odd = host.call("vault_put_item", {"item": {"type": "dbConnection", "name": "Odd", "data": {"password": 5}}})
    info = host.call("vault_db_connection_info", {"id": odd["id"]})
    assert (info["data"], info["hasPassword"]) == ({}, True)


def test_connect_checks_in_order(vault, mariadb):
    host = vault
    login = host.call("vault_put_item", {"item": {"type": "password", "name": "Mail", "data": {"password": "x"}}})
    no_password = save(host, {"name": "NoPw", "data": {"host": "127.0.0.1", "username": USER}})["id"]
    conn = save(host, server_item(mariadb.tls), "set", PASSWORD)["id"]
    nameless = save(host, {"name": "NoHost", "data": {"username": USER}}, "set", "pw")["id"]
    bad_mode = save(host, server_item(mariadb.tls, sslMode="bogus"), "set", PASSWORD)["id"]

    unlocked_cases = [
        ("com.zolvet.DB-Manager", conn, "mysql", {}, OWNER_ONLY),
        (DBM + " ", conn, "mysql", {}, OWNER_ONLY),
        (DBM, login["id"], "mysql", {}, "not_a_db_connection"),
        (DBM, "nope", "mysql", {}, "item not found"),
        (DBM, conn, "mysql", "host=db", "config must be an object"),
        (DBM, conn, "mysql", [], "config must be an object"),
        (DBM, no_password, "mysql", {}, "db_password_required"),
        (DBM, conn, "MySQL", {}, "unsupported engine for a vault connection: MySQL"),
        (DBM, conn, "", {}, "unsupported engine for a vault connection: "),
        (DBM, nameless, "mysql", {}, "invalid connection: missing field `host`"),
        (DBM, nameless, "postgres", {}, "invalid connection: missing field `host`"),
        (DBM, bad_mode, "mysql", {},
         'Unknown TLS mode "bogus". Use disable, prefer, require, verify_ca or verify_full.'),
    ]
    for ext, conn_id, engine, config, error in unlocked_cases:
        assert connect_error(host, conn_id, config, engine, ext) == error, (ext, conn_id, engine, config)

    host.call("vault_lock")
    locked_cases = [
        ("com.zolvet.db-managers", conn, "mysql", {}, OWNER_ONLY),
        (DBM, conn, "mysql", {}, "vault_locked"),
        (DBM, conn, "sqlite", {}, "vault_locked"),
        (DBM, conn, "mysql", "host=db", "vault_locked"),
    ]
    for ext, conn_id, engine, config, error in locked_cases:
        assert connect_error(host, conn_id, config, engine, ext) == error, (ext, conn_id, engine, config)

    # Settings with their own password are used as given: no vault, no item needed.
    for conn_id in ("no-such-item", login["id"]):
        assert connect(host, conn_id, mariadb.plain.config()) is None
        assert query(host, conn_id, "SELECT @@port") == [[mariadb.plain.port]]


def test_connect_with_the_stored_password_replaces_the_pool(vault, mariadb):
    host = vault
    server = mariadb.tls
    conn = save(host, server_item(server), "set", PASSWORD)["id"]

    def sessions():
        return int(server.sql(f"SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '{USER}'"))

    assert connect(host, conn, {"database": DATABASE}) is None
    assert query(host, conn, "SELECT CURRENT_USER()") == [[f"{USER}@%"]]
    wait_for(lambda: sessions() == 1)
    # A second connect under the key leaves one pool: the first one's connection closes.
    assert connect(host, conn, {}) is None
    wait_for(lambda: sessions() == 1)
    assert query(host, conn, "SELECT DATABASE()") == [[DATABASE]]

    # A failed connect (the stored password is wrong now) keeps the registered pool.
    host.call("vault_db_set_password", {"id": conn, "password": "wrong"})
    assert "Access denied" in connect_error(host, conn, {})
    assert query(host, conn, "SELECT 1") == [[1]]
    # Nor does a refused TLS mode or a server that is not there.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        closed_port = probe.getsockname()[1]
    for data, error in (({"sslMode": "bogus"}, "Unknown TLS mode"), ({"port": closed_port}, "127.0.0.1")):
        save(host, {"id": conn, **server_item(server, **data)}, "set", PASSWORD)
        assert error in connect_error(host, conn, {}), data
        assert query(host, conn, "SELECT 1") == [[1]]

    # An empty stored password connects a user without one.
    server.sql("CREATE USER IF NOT EXISTS 'open'@'%'; GRANT USAGE ON *.* TO 'open'@'%';")
    empty = save(host, server_item(server, username="open", database=""), "set", "")["id"]
    assert connect(host, empty, {}) is None
    assert query(host, empty, "SELECT CURRENT_USER()") == [["open@%"]]


class CountingListener:
    """A TCP port on 127.0.0.1 that counts the connections it receives."""

    def __init__(self):
        self.accepted = 0
        self.listener = Listener(self._count, socket.SOMAXCONN)
        self.port = self.listener.port

    def _count(self, peer):
        self.accepted += 1
        peer.close()

    def close(self):
        self.listener.close()


def test_stored_password_only_goes_to_the_stored_server(vault, mariadb):
    host = vault
    server = mariadb.tls
    server.sql("CREATE DATABASE IF NOT EXISTS other")
    conn = save(host, server_item(server), "set", PASSWORD)["id"]
    listener = CountingListener()
    try:
        # The caller names another server, user and TLS mode; only its database is taken.
        config = {"host": "127.0.0.1", "port": listener.port, "user": "root", "database": "other",
                  "sslMode": "disable"}
        assert connect(host, conn, config) is None
        assert query(host, conn, "SELECT @@port, CURRENT_USER(), DATABASE()") == [[server.port, f"{USER}@%", "other"]]
        assert query(host, conn, CIPHER_SQL)[0][0] != ""
        assert listener.accepted == 0
    finally:
        listener.close()


def test_ssl_flag_requires_tls(vault, mariadb):
    host = vault
    relay = RecordingProxy(mariadb.plain.port)
    try:
        plain = save(host, server_item(relay, ssl=True, sslMode="disable"), "set", PASSWORD)["id"]
        assert "TLS" in connect_error(host, plain, {})
        # Refused before the login: the stored password never crossed the wire.
        assert USER.encode() not in relay.client_bytes() and PASSWORD.encode() not in relay.client_bytes()
    finally:
        relay.close()
    tls = save(host, server_item(mariadb.tls, ssl=True, sslMode="disable"), "set", PASSWORD)["id"]
    assert connect(host, tls, {}) is None
    assert query(host, tls, CIPHER_SQL)[0][0] != ""
    # Without the flag the stored mode stands.
    clear = save(host, server_item(mariadb.tls, sslMode="disable"), "set", PASSWORD)["id"]
    assert connect(host, clear, {}) is None
    assert query(host, clear, CIPHER_SQL) == [[""]]


def postgres_item(server, **extra):
    data = {"engine": "postgres", "host": "127.0.0.1", "port": server.port, "database": pg.DATABASE,
            "username": pg.USER, **extra}
    return {"name": f"Postgres {server.port}", "data": data}


def pg_query(host, conn, sql):
    return host.call("db_postgres_query", {"extensionId": DBM, "connId": conn, "sql": sql, "params": []})["rows"]


def test_postgres_connect_takes_the_stored_password_and_server(vault, postgres):
    host = vault
    server = postgres.tls
    server.sql("SELECT 1")
    conn = save(host, postgres_item(server, ssl=True, sslMode="disable"), "set", pg.PASSWORD)["id"]
    # The caller's server and TLS mode are not used; the item's ssl flag raises its mode to require.
    assert connect(host, conn, {"host": "127.0.0.1", "port": postgres.plain.port, "user": "postgres",
                                "sslMode": "disable"}, engine="postgres") is None
    assert pg_query(host, conn, "SELECT current_setting('port')::int, current_user, "
                                "(SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid())") == \
        [[server.port, pg.USER, True]]
    # A wrong stored password fails and leaves the registered pool serving.
    host.call("vault_db_set_password", {"id": conn, "password": "wrong"})
    assert connect_error(host, conn, {}, engine="postgres").startswith("error returned from database: ")
    assert pg_query(host, conn, "SELECT 1") == [[1]]
    host.call("db_postgres_disconnect", {"extensionId": DBM, "connId": conn})
