"""A vault lock ends the database pools opened with a password read from the
vault, against PostgreSQL and MariaDB from Debian: the servers see their
sessions go, the key answers why until it is connected again, pools opened
with the caller's own password keep serving, and the host's memory holds no
copy of the stored password."""
import secrets
import time

from mariadb_fixtures import DATABASE, PASSWORD, USER, mariadb  # noqa: F401
import postgres_fixtures as pg
from postgres_fixtures import postgres  # noqa: F401
from test_ssh_key_memory import resident_chunks
from vault_fixtures import PASSPHRASE, bootstrap

DBM = "com.zolvet.db-manager"
LOCKED = "The vault was locked, so this connection was closed. Connect again to use it."


def wait_for(predicate, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def copies(pid, text):
    needle = text.encode()
    return sum(chunk.count(needle) for chunk in resident_chunks(pid))


def test_a_vault_lock_closes_the_pools_opened_with_its_passwords(start_host, tmp_path, postgres, mariadb):
    pg_server, my_server = postgres.plain, mariadb.plain
    secret = "pg-lock-" + secrets.token_hex(16)
    pg_server.sql(f"CREATE ROLE locker LOGIN PASSWORD '{secret}'")
    home = tmp_path / "home"

    # The items are saved by another run: the host under test learns the
    # password only from the vault.
    first = start_host(home=home)
    bootstrap(first)
    first.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    items = {}
    for name, data, password in [
            ("pg", {"engine": "postgres", "host": "127.0.0.1", "port": pg_server.port, "database": pg.DATABASE,
                    "username": "locker"}, secret),
            ("my", {"engine": "mysql", "host": "127.0.0.1", "port": my_server.port, "database": DATABASE,
                    "username": USER}, PASSWORD)]:
        items[name] = first.call("vault_db_connection_save", {"item": {"name": name, "data": data},
                                                              "passwordAction": "set", "password": password})["id"]
    assert first.close() == 0

    host = start_host(home=home)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    roads = {
        "pg": ("db_postgres_query", "postgres", lambda: int(pg_server.sql(
            "SELECT COUNT(*) FROM pg_stat_activity WHERE usename = 'locker'"))),
        "my": ("db_mysql_query", "mysql", lambda: int(my_server.sql(
            f"SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '{USER}'"))),
    }

    def query(name, conn_id=None):
        command = roads[name][0]
        return host.answer(host.send(command, {"extensionId": DBM, "connId": conn_id or items[name],
                                               "sql": "SELECT 1", "params": []}))

    for name, (command, engine, sessions) in roads.items():
        host.call("db_connect_vault", {"extensionId": DBM, "connId": items[name], "engine": engine, "config": {}})
        assert query(name)["ok"]["rows"] == [[1]]
        wait_for(lambda: sessions() >= 1, f"no {name} session")
    # A pool opened with the caller's own password owes the vault nothing.
    host.call("db_postgres_connect", {"extensionId": DBM, "connId": "own", "config": pg_server.config()})
    assert query("pg", "own")["ok"]["rows"] == [[1]]
    assert copies(host.proc.pid, secret) > 0  # the scan sees what is there

    host.call("vault_lock")
    for name, (command, engine, sessions) in roads.items():
        wait_for(lambda: sessions() == 0, f"the {name} pool outlived the lock")
        assert query(name).get("err") == LOCKED
        ping = command.replace("_query", "_ping")
        assert host.error_of(ping, {"extensionId": DBM, "connId": items[name]}) == LOCKED
    assert query("pg", "own")["ok"]["rows"] == [[1]]
    assert copies(host.proc.pid, secret) == 0

    # Unlocked and connected again, the key serves as before.
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    for name, (command, engine, sessions) in roads.items():
        host.call("db_connect_vault", {"extensionId": DBM, "connId": items[name], "engine": engine, "config": {}})
        assert query(name)["ok"]["rows"] == [[1]]
