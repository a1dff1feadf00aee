"""The Postgres client of the extensions through zolvet-host, against
PostgreSQL 15 clusters from Debian (with TLS, without, and with a
self-signed certificate that is its own CA). Cell values arrive as text
here: the tests read columns, counts, parameters and errors."""
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import HostError
from postgres_fixtures import ENDED_IN_TRANSACTION, BIN, Server, as_postgres, give_to_postgres, make_seed
from postgres_fixtures import postgres, rows_or_errors  # noqa: F401
from relay_fixtures import SilentRelay

EXT = "com.example.dbm"
STOPPED = "Stopped waiting for this query. The server may still be running it."
CANCELED = "error returned from database: canceling statement due to user request"
NO_TLS = "error occurred while attempting to establish a TLS connection: server does not support TLS"
SSL_SQL = "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()"
MODE_TAIL = ". Use disable, allow, prefer, require, verify_ca or verify_full."


@pytest.fixture
def host(start_host):
    return start_host()


def connect(host, config, conn="c", ext=EXT):
    return host.call("db_postgres_connect", {"extensionId": ext, "connId": conn, "config": config})


def query(host, sql, params=(), conn="c", ext=EXT, **extra):
    return host.call("db_postgres_query", {"extensionId": ext, "connId": conn, "sql": sql, "params": list(params),
                                           **extra})


def query_error(host, sql, params=(), conn="c", **extra):
    return host.error_of("db_postgres_query", {"extensionId": EXT, "connId": conn, "sql": sql,
                                               "params": list(params), **extra})


def query_multi(host, sql, params=(), conn="c", **extra):
    return host.call("db_postgres_query_multi", {"extensionId": EXT, "connId": conn, "sql": sql,
                                                 "params": list(params), **extra})


def ping(host, conn="c", ext=EXT):
    try:
        return host.call("db_postgres_ping", {"extensionId": ext, "connId": conn})
    except HostError as e:
        return e.value


def record(columns, rows, affected, truncated=False):
    return {"columns": columns, "rows": rows, "affectedRows": affected, "lastInsertId": None, "truncated": truncated}


def test_tls_modes_against_each_server(start_host, postgres, tmp_path):
    # A root certificate in the user's own folder must not turn require into verification.
    home = tmp_path / "home"
    (home / ".postgresql").mkdir(parents=True)
    shutil.copy(postgres.cert("other-ca.pem"), home / ".postgresql" / "root.crt")
    host = start_host(home=home)
    servers = {"tls": postgres.tls, "none": postgres.plain}
    cas = {"right": postgres.cert("ca.pem"), "unrelated": postgres.cert("other-ca.pem"), "none": None}
    # (mode, server) -> outcome per CA: "enc", "plain", "fail", "notls" or "mode"; one string: the same for every CA.
    verified = {"right": "enc", "unrelated": "fail", "none": "fail"}
    table = {
        (None, "tls"): "enc", (None, "none"): "plain",
        ("disable", "tls"): "plain", ("disable", "none"): "plain",
        # allow is plain TCP like disable, not a fallback to TLS.
        ("allow", "tls"): "plain", ("allow", "none"): "plain",
        ("prefer", "tls"): "enc", ("prefer", "none"): "plain",
        ("require", "tls"): "enc", ("require", "none"): "notls",
        ("verify_ca", "tls"): verified, ("verify_ca", "none"): "notls",
        ("Verify_Ca", "tls"): verified,
        (" VERIFY-FULL ", "tls"): verified, ("verify-full", "none"): "notls",
        ("SSL", "tls"): "mode", ("", "tls"): "mode", ("  ", "none"): "mode",
    }
    connect(host, postgres.tls.config(), conn="kept")
    mismatches = []
    for (mode, server_name), outcome in table.items():
        for ca_name, ca in cas.items():
            expected = outcome[ca_name] if isinstance(outcome, dict) else outcome
            config = servers[server_name].config(sslMode=mode, sslRootCert=ca)
            try:
                connect(host, config, conn="m")
                got = {"true": "enc", "false": "plain"}[query(host, SSL_SQL, conn="m")["rows"][0][0]]
            except HostError as e:
                if e.value == NO_TLS:
                    got = "notls"
                elif e.value == f'Unknown TLS mode "{mode.strip().lower()}"{MODE_TAIL}':
                    got = "mode"
                else:
                    got = "fail"
            if got != expected:
                mismatches.append(((mode, server_name, ca_name), expected, got))
            host.call("db_postgres_disconnect", {"extensionId": EXT, "connId": "m"})
    assert mismatches == []
    # Failed connects under another key left the first pool alone.
    assert query(host, SSL_SQL, conn="kept")["rows"] == [["true"]]


def test_connect_errors_and_certificates(host, postgres):
    tls = postgres.tls
    cases = [
        (tls.config(password="wrong"), 'error returned from database: password authentication failed for user "zolvet"'),
        (tls.config(database="missing"), 'error returned from database: database "missing" does not exist'),
        (tls.config(sslMode="require", sslClientCert=postgres.cert("client.pem")),
         "error with configuration: user auth key and certs must be given together"),
        (tls.config(sslMode="verify_full", host="localhost", sslRootCert=postgres.cert("ca.pem")),
         "error occurred while attempting to establish a TLS connection: "),
    ]
    for config, expected in cases:
        err = host.error_of("db_postgres_connect", {"extensionId": EXT, "connId": "c", "config": config})
        assert err.startswith(expected), (config, err)
    refused = postgres.plain.config()
    refused["port"] = 1
    assert host.error_of("db_postgres_connect", {"extensionId": EXT, "connId": "c", "config": refused}) == \
        "error communicating with database: Connection refused"
    # Without TLS the lone client certificate is never read.
    connect(host, postgres.plain.config(sslMode="disable", sslClientKey=postgres.cert("client.key")))
    # OpenSSL accepts a self-signed certificate as its own root, so verification
    # of such a server succeeds and the self-signed hint never shows here.
    connect(host, postgres.selfsigned.config(sslMode="verify_full", sslRootCert=postgres.cert("self.pem")), conn="s")
    assert query(host, SSL_SQL, conn="s")["rows"] == [["true"]]
    # The client certificate and key are presented together.
    connect(host, tls.config(sslMode="verify_ca", sslRootCert=postgres.cert("ca.pem"),
                             sslClientCert=postgres.cert("client.pem"), sslClientKey=postgres.cert("client.key")),
            conn="k")
    assert query(host, "SELECT client_dn FROM pg_stat_ssl WHERE pid = pg_backend_pid()", conn="k")["rows"] == \
        [["/CN=zolvet"]]


def test_config_defaults(host, postgres):
    # No database: the server's default (the user's name); an empty password sends none.
    config = postgres.plain.config(password="")
    del config["database"]
    err = host.error_of("db_postgres_connect", {"extensionId": EXT, "connId": "c", "config": config})
    assert err.startswith("error "), err
    config["password"] = "zolvet-pw"
    postgres.plain.sql("SELECT 1 FROM pg_database WHERE datname = 'zolvet'", database="postgres") or \
        postgres.plain.sql("CREATE DATABASE zolvet", database="postgres")
    connect(host, config)
    r = query(host, "SELECT current_database()::text, current_setting('DateStyle'), current_setting('TimeZone'), "
                    "current_setting('client_encoding')")
    assert r["rows"] == [["zolvet", "ISO, MDY", "UTC", "UTF8"]]


PARAMS = [
    (9007199254740993, "bigint", "9007199254740993"),
    (18446744073709551615, "double precision", "1.8446744073709552e+19"),
    (2, "bigint", "2"),
    (2.0, "double precision", "2"),
    (-0.5, "double precision", "-0.5"),
    (None, "text", None),
    (True, "boolean", "true"),
    ("é'x", "text", "é'x"),
    ([1, "a"], "text", '[1,"a"]'),
    ({"b": 1, "a": None}, "text", '{"b":1,"a":null}'),
    ({"__type": "bytes", "b64": "AAE="}, "bytea", "\\x0001"),
    ({"__type": "bytes", "b64": "AAE"}, "text", '{"__type":"bytes","b64":"AAE"}'),
]


def test_parameters_bind_with_declared_types(host, postgres):
    connect(host, postgres.plain.config())
    sql = ", ".join(f"pg_typeof(${i})::text, ${i}::text" for i in range(1, len(PARAMS) + 1))
    row = query(host, "SELECT " + sql, [p for p, _, _ in PARAMS])["rows"][0]
    got = [(row[2 * i], row[2 * i + 1]) for i in range(len(PARAMS))]
    assert got == [(t, v) for _, t, v in PARAMS]
    # A string is text: comparing it with an integer needs a cast in the SQL.
    assert query_error(host, "SELECT 1 WHERE 1 = $1", ["1"]).startswith(
        "error returned from database: operator does not exist: integer = text")
    assert query(host, "SELECT 'ok'::text WHERE 1 = $1::int", ["1"])["rows"] == [["ok"]]


def test_query_records(host, postgres):
    # The parameter rule comes before the look-up of the connection.
    assert query_error(host, "SELECT 1", [1], conn="none", multiStatement=True) == \
        "multiStatement queries do not accept bound parameters"
    assert query_error(host, "SELECT 1", conn="none") == "Not connected"
    assert host.error_of("db_postgres_query_multi", {"extensionId": EXT, "connId": "none", "sql": "SELECT 1",
                                                     "params": []}) == "Not connected"
    server = postgres.plain
    server.sql("DROP TABLE IF EXISTS rec; CREATE TABLE rec(id int PRIMARY KEY, v text); "
               "INSERT INTO rec VALUES (1, 'a'), (2, 'b'), (3, 'c'); "
               "DROP TYPE IF EXISTS mood; CREATE TYPE mood AS ENUM ('sad', 'happy')")
    connect(host, server.config())
    script = lambda sql, **extra: query(host, sql, multiStatement=True, **extra)  # noqa: E731
    cases = [
        (script("SELECT 'x'::text AS a; SELECT 'y'::text AS a"), record(["a"], [["y"]], 2)),
        (script("SELECT 'x'::text AS a; SELECT v FROM rec WHERE false"), record(["a"], [["x"]], 1)),
        (script("UPDATE rec SET v = v WHERE id = 1; UPDATE rec SET v = v WHERE id > 1"), record([], [], 3)),
        (script("SELECT v FROM rec ORDER BY id; SELECT 'z'::text AS w", maxRows=1), record(["w"], [["z"]], 4, True)),
        (query(host, "SELECT id, v FROM rec WHERE id < 0"), record(["id", "v"], [], 0)),
        (query(host, "SELECT v FROM rec ORDER BY id", maxRows=0), record(["v"], [], 3, True)),
        (query(host, "SELECT v FROM rec ORDER BY id", maxRows=2), record(["v"], [["a"], ["b"]], 3, True)),
        (query(host, "UPDATE rec SET v = v WHERE id >= $1", [2]), record([], [], 2)),
        # A type only pg_type names (an enumeration) through both protocols.
        (query(host, "SELECT 'happy'::mood AS m, v FROM rec WHERE id = 1"), record(["m", "v"], [["happy", "a"]], 1)),
        (script("SELECT 'sad'::mood AS m, v FROM rec ORDER BY id", maxRows=2),
         record(["m", "v"], [["sad", "a"], ["sad", "b"]], 3, True)),
    ]
    for got, expected in cases:
        assert got == expected
    assert query_error(host, "SELECT 1; SELECT 2").startswith(
        "error returned from database: cannot insert multiple commands into a prepared statement")
    # The runner: one record per statement; with parameters the executor's record alone.
    multi_cases = [
        ("UPDATE rec SET v = v WHERE id = 1; SELECT v FROM rec WHERE id = 2", {},
         [record([], [], 1), record(["v"], [["b"]], 1)]),
        ("SELECT id, v FROM rec WHERE false", {}, [record(["id", "v"], [], 0)]),
        ("SELECT v FROM rec ORDER BY id", {"maxRows": 0}, [record(["v"], [], 3, True)]),
        ("SELECT current_setting('search_path') AS p", {"contextSql": "SET search_path TO pg_catalog, public"},
         [record(["p"], [["pg_catalog, public"]], 1)]),
        # With parameters the context text is not run (it would fail).
        ("SELECT $1::text AS q", {"params": ["x"], "contextSql": "SELECT 1/0"}, [record(["q"], [["x"]], 1)]),
        ("SELECT 1::text AS one", {"contextSql": " \n\t "}, [record(["one"], [["1"]], 1)]),
    ]
    for sql, extra, expected in multi_cases:
        params = extra.pop("params", [])
        assert query_multi(host, sql, params, **extra) == expected, sql
    err = host.error_of("db_postgres_query_multi", {"extensionId": EXT, "connId": "c", "params": [],
                                                    "sql": "SELECT 1; SELECT * FROM missing_table"})
    assert err == 'error returned from database: relation "missing_table" does not exist'
    err = host.error_of("db_postgres_query_multi", {"extensionId": EXT, "connId": "c", "params": [],
                                                    "sql": "SELECT 1", "contextSql": "SET nonsense TO 1"})
    assert err == 'error returned from database: unrecognized configuration parameter "nonsense"'
    # A transaction left open by a script does not leak into the next caller's
    # connection, and its rolled-back write is not answered as saved.
    assert host.error_of("db_postgres_query_multi", {"extensionId": EXT, "connId": "c", "params": [],
                                                    "sql": "BEGIN; UPDATE rec SET v = 'open' WHERE id = 1"}) == \
        "the call ended inside a transaction: its changes were rolled back"
    assert query(host, "SELECT v FROM rec WHERE id = 1")["rows"] == [["a"]]
    assert server.sql("SELECT v FROM rec WHERE id = 1") == "a"


def start_sleep(host, cmd="db_postgres_query", query_id=None, conn="c", seconds=30, **extra):
    args = {"extensionId": EXT, "connId": conn, "sql": f"SELECT pg_sleep({seconds})", "params": [], **extra}
    if query_id is not None:
        args["queryId"] = query_id
    return host.send(cmd, args)


def wait_sleeping(server, seconds, count=1, timeout=10):
    """Waits until `count` of our pg_sleep(<seconds>) run (abandoned ones of other tests differ in seconds)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        n = int(server.sql(f"SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep({seconds})' "
                           "AND state = 'active'"))
        if n >= count:
            return
        time.sleep(0.05)
    raise TimeoutError("the query never started")


def test_stop_cancels_on_the_server(host, postgres):
    server = postgres.plain
    connect(host, server.config())
    for cmd in ("db_postgres_query", "db_postgres_query_multi"):
        call = start_sleep(host, cmd, "q1", seconds=31)
        wait_sleeping(server, 31)
        assert host.call("db_stop_query", {"extensionId": EXT, "queryId": "q1"}) is True
        assert host.answer(call, timeout=10)["err"] == CANCELED
    # Ended queries, unknown and empty ids are not found.
    for qid in ("q1", "unknown", ""):
        assert host.call("db_stop_query", {"extensionId": EXT, "queryId": qid}) is False
    # Without a query id nothing is recorded, so nothing can be stopped.
    call = start_sleep(host, seconds=0.5, queryId="")
    assert host.call("db_stop_query", {"extensionId": EXT, "queryId": ""}) is False
    answer = host.answer(call, timeout=10)["ok"]
    assert (answer["columns"], answer["affectedRows"]) == (["pg_sleep"], 1)


def test_stop_while_waiting_for_a_connection(host, postgres):
    server = postgres.plain
    connect(host, server.config())
    busy = [start_sleep(host, seconds=2.5) for _ in range(5)]
    wait_sleeping(server, 2.5, 5)
    # Every connection is in use: the ping does not wait and does not ask the server.
    assert ping(host) is True
    waiting = host.send("db_postgres_query", {"extensionId": EXT, "connId": "c", "sql": "SELECT 1",
                                              "params": [], "queryId": "w"})
    # The stop finds the query once the call has registered it.
    deadline = time.monotonic() + 30
    while not host.call("db_stop_query", {"extensionId": EXT, "queryId": "w"}):
        assert time.monotonic() < deadline, "the waiting query was never registered"
    assert host.answer(waiting, timeout=10)["err"] == STOPPED
    for call in busy:
        assert host.answer(call, timeout=10)["ok"]["affectedRows"] == 1
    assert query(host, "SELECT 'up'::text")["rows"] == [["up"]]


def test_timeout_abandons_the_connection(host, postgres):
    server = postgres.plain
    connect(host, server.config())
    for cmd in ("db_postgres_query", "db_postgres_query_multi"):
        call = start_sleep(host, cmd, "t1", seconds=3, timeoutMs=300)
        err = host.answer(call, timeout=10)["err"]
        assert err.startswith("Stopped waiting after 300 ms. The server may still be running this query \u2014 ")
        assert host.call("db_stop_query", {"extensionId": EXT, "queryId": "t1"}) is False
    # The abandoned connections were closed, not returned mid-statement: the pool still serves.
    assert ping(host) is True
    assert [query(host, "SELECT 'up'::text")["rows"] for _ in range(6)] == [[["up"]]] * 6
    # A limit of 0 means none.
    assert query(host, "SELECT pg_sleep(0.3)::text", timeoutMs=0)["rows"] == [[""]]


def test_batches(host, postgres):
    server = postgres.plain
    server.sql("DROP TABLE IF EXISTS bt; CREATE TABLE bt(id int PRIMARY KEY, v text)")
    batch = lambda statements, conn="c": host.call(  # noqa: E731
        "db_postgres_execute_batch", {"extensionId": EXT, "connId": conn, "statements": statements})
    assert host.error_of("db_postgres_execute_batch", {"extensionId": EXT, "connId": "c", "statements": []}) == \
        "Not connected"
    connect(host, server.config())
    assert batch([]) == 0
    assert batch([{"sql": "INSERT INTO bt VALUES ($1, $2), ($3, $4)", "params": [1, "a", 2, "b"]},
                  {"sql": "SELECT * FROM bt WHERE id = 1"},
                  {"sql": "UPDATE bt SET v = $1", "params": ["c"]}]) == 5
    err = host.error_of("db_postgres_execute_batch", {"extensionId": EXT, "connId": "c", "statements": [
        {"sql": "INSERT INTO bt VALUES (3, 'x')"}, {"sql": "INSERT INTO bt VALUES (1, 'dup')"},
        {"sql": "INSERT INTO bt VALUES (4, 'never')"}]})
    assert err.startswith('error returned from database: duplicate key value violates unique constraint "bt_pkey"')
    assert server.sql("SELECT string_agg(id || v, ',' ORDER BY id) FROM bt") == "1c,2c"
    # A refused entry shape is the argument decoder's error; nothing runs.
    err = host.error_of("db_postgres_execute_batch", {"extensionId": EXT, "connId": "c", "statements": [
        {"sql": "INSERT INTO bt VALUES (5, 'x')", "params": None}]})
    assert err.startswith("invalid args `statements` for command `db_postgres_execute_batch`")
    assert server.sql("SELECT count(*) FROM bt") == "2"


def backends(server, database):
    return int(server.sql(f"SELECT count(*) FROM pg_stat_activity WHERE datname = '{database}'", database="postgres"))


def test_registry_replacement_and_disconnects(host, postgres):
    server = postgres.plain
    server.sql("SELECT 1 FROM pg_database WHERE datname = 'reg'", database="postgres") or \
        server.sql("CREATE DATABASE reg", database="postgres")
    config = server.config(database="reg")
    connect(host, config)
    assert backends(server, "reg") == 1
    # The newer pool replaces the older one, which is closed.
    connect(host, config)
    assert backends(server, "reg") == 1
    assert ping(host) is True
    # A failed reconnect leaves the registered pool in service.
    err = host.error_of("db_postgres_connect", {"extensionId": EXT, "connId": "c",
                                                "config": server.config(database="reg", password="bad")})
    assert "password authentication failed" in err
    assert query(host, "SELECT current_database()::text")["rows"] == [["reg"]]
    # A disconnect waits for the query that holds a connection (closed once it is back).
    call = start_sleep(host, seconds=1.5)
    wait_sleeping(server, 1.5)
    assert host.call("db_postgres_disconnect", {"extensionId": EXT, "connId": "c"}) is None
    assert backends(server, "reg") == 0
    assert host.answer(call)["ok"]["columns"] == ["pg_sleep"]
    assert ping(host) == "Not connected"
    assert host.call("db_postgres_disconnect", {"extensionId": EXT, "connId": "never"}) is None
    # disconnect_all takes every key that begins with "<extension>:", byte for byte.
    for ext, conn in (("a", "x"), ("a:b", "y"), ("ab", "z")):
        connect(host, config, conn=conn, ext=ext)
    assert host.call("db_postgres_disconnect_all", {"extensionId": "a"}) is None
    assert [ping(host, conn, ext) for ext, conn in (("a", "x"), ("a:b", "y"), ("ab", "z"))] == \
        ["Not connected", "Not connected", True]
    host.call("db_postgres_disconnect_all", {"extensionId": "ab"})
    assert backends(server, "reg") == 0


def test_both_protocols_give_the_same_row(host, postgres):
    # The prepared path reads binary results, the script path text: the cells agree,
    # including types only pg_type names (an enumeration gives its label).
    server = postgres.plain
    server.sql("DROP TYPE IF EXISTS shade; CREATE TYPE shade AS ENUM ('light', 'dark')")
    connect(host, server.config())
    sql = ("SELECT 1::int4 AS i, 9007199254740993::int8 AS big, 12.50::numeric(6,2) AS n, "
           "timestamptz '2024-03-01 12:00:00.25+02' AS at, true AS b, "
           "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid AS u, '\\x0001'::bytea AS raw, '{\"k\": [1]}'::jsonb AS doc, "
           "ARRAY['x', 'y']::text[] AS arr, 'dark'::shade AS s, interval '1 day' AS span, NULL::int4 AS none")
    prepared = query(host, sql)
    script = query_multi(host, sql)[0]
    assert prepared == script
    cells = dict(zip(prepared["columns"], prepared["rows"][0]))
    assert {k: cells[k] for k in ("i", "big", "n", "b", "s", "span", "none")} == {
        "i": 1, "big": "9007199254740993", "n": "12.50", "b": True, "s": "dark",
        "span": {"__undecoded": "INTERVAL"}, "none": None}


CELLS_SQL = ("SELECT DATE '2024-03-05' AS d, TIMESTAMP '2024-03-05 06:07:08.5' AS ts, "
             "TIMESTAMPTZ '2024-03-05 06:07:08+02' AS tz, 123456789.123456789::float8 AS f, "
             "0.1::float4 AS r, current_setting('search_path') AS path")


def backend_pid(host):
    return query(host, "SELECT pg_backend_pid()")["rows"][0][0]


@pytest.mark.parametrize("road, args", [
    ("script", {"sql": "SET DateStyle = 'German'; SET extra_float_digits = 0; SET search_path = pg_catalog"}),
    ("prepared", {"sql": "SET DateStyle = 'German'"}),
    ("set_config", {"sql": "SELECT set_config('DateStyle', 'SQL, DMY', false), "
                           "set_config('extra_float_digits', '0', false)"}),
    ("context", {"sql": "SELECT 1", "contextSql": "SET DateStyle = 'Postgres'; SET extra_float_digits = -2"}),
    ("role", {"sql": "SET ROLE pg_monitor; SET extra_float_digits = 1"}),
])
def test_a_calls_session_settings_end_with_the_call(host, postgres, road, args):
    server = postgres.plain
    server.sql("GRANT pg_monitor TO zolvet")
    connect(host, server.config())
    before = query_multi(host, CELLS_SQL)
    d, ts, tz, f = before[0]["rows"][0][:4]
    assert (d, f) == ("2024-03-05", 123456789.12345679)
    assert ts.startswith("2024-03-05") and tz.startswith("2024-03-05"), (ts, tz)
    pid = backend_pid(host)
    if road == "prepared":
        query(host, args["sql"])
    else:
        query_multi(host, **args)
    # The same session serves the next calls, so the checks below see it.
    assert backend_pid(host) == pid
    assert query_multi(host, CELLS_SQL) == before
    assert query(host, CELLS_SQL) == before[0]
    assert query(host, "SELECT current_user::text")["rows"] == [["zolvet"]]


def test_a_role_that_rounds_floats_reads_the_same_cells(host, postgres):
    # The server's or the role's extra_float_digits = 0 would round text floats to 15 digits.
    server = postgres.plain
    server.sql("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'rounding') THEN "
               "CREATE ROLE rounding LOGIN PASSWORD 'zolvet-pw'; END IF; END $$; "
               "ALTER ROLE rounding SET extra_float_digits = 0; ALTER ROLE rounding SET DateStyle = 'German'")
    connect(host, server.config(user="rounding"))
    script = query_multi(host, CELLS_SQL)[0]
    assert script == query(host, CELLS_SQL)
    assert script["rows"][0][:1] + script["rows"][0][3:4] == ["2024-03-05", 123456789.12345679]


def test_writes_left_in_an_open_transaction_are_not_answered_as_saved(host, postgres):
    server = postgres.plain
    connect(host, server.config())
    query(host, "CREATE TABLE IF NOT EXISTS left_open_roads(road text)")
    query(host, "DELETE FROM left_open_roads")
    roads = [
        ("db_postgres_query", {"sql": "BEGIN; INSERT INTO left_open_roads VALUES ('script')", "multiStatement": True},
         ENDED_IN_TRANSACTION),
        ("db_postgres_query_multi", {"sql": "INSERT INTO left_open_roads VALUES ('context')", "contextSql": "BEGIN"},
         ENDED_IN_TRANSACTION),
        ("db_postgres_query_multi", {"sql": "START TRANSACTION; INSERT INTO left_open_roads VALUES ('multi')"},
         ENDED_IN_TRANSACTION),
        # A transaction that changed nothing loses nothing: its rows are answered.
        ("db_postgres_query", {"sql": "BEGIN; SELECT 7 AS seven", "multiStatement": True}, [[7]]),
        ("db_postgres_query", {"sql": "BEGIN; INSERT INTO left_open_roads VALUES ('committed'); COMMIT",
                               "multiStatement": True}, []),
    ]
    assert rows_or_errors(host, EXT, roads) == [expected for _, _, expected in roads]
    assert server.sql("SELECT road FROM left_open_roads").split() == ["committed"]


def test_json_cells_with_long_strings_read_as_the_server_keeps_them(host, postgres):
    # A blob in a JSON column: json keeps the text as written (a repeated
    # member, an integer past 64 bits), jsonb its own normal form; both
    # protocols answer the same cells.
    connect(host, postgres.plain.config())
    blob = "QUJD" * 40_000 + "\\u00e9"
    doc = '{"blob": "%s", "a": 1, "a": 2, "w": 123456789012345678901234}' % blob
    sql = "SELECT '%s'::json AS j, '%s'::jsonb AS jb" % (doc, doc)
    prepared = query(host, sql)
    assert query_multi(host, sql)[0] == prepared
    cells = dict(zip(prepared["columns"], prepared["rows"][0]))
    text = "QUJD" * 40_000 + "\u00e9"
    assert list(cells["j"].items()) == [("blob", text), ("a", 2), ("w", 1.2345678901234568e+23)]
    assert cells["jb"] == {"a": 2, "w": 1.2345678901234568e+23, "blob": text}


def test_type_names_die_with_the_connection_that_learnt_them(host):
    """A server re-created on the same address (a developer's container made
    anew) gives an enum the number another type had on the old server."""
    root = Path(tempfile.mkdtemp(prefix="zolvet-pg-types-"))  # the postgres account must reach it
    root.chmod(0o755)
    seed = make_seed(root)
    old = Server(root, seed, "old", ["-c", "ssl=off"])
    servers = [old]
    relay = SilentRelay(old.port)
    try:
        old.wait_ready(time.monotonic() + 60)
        old.sql("CREATE TYPE pt AS (x int)", database="postgres")
        config = {**old.config(port=relay.port), "database": "postgres", "sslMode": "disable"}
        connect(host, config)
        query(host, "SELECT ROW(1)::pt AS a, ARRAY[ROW(1)::pt] AS b")
        numbers = {int(old.sql(f"SELECT '{name}'::regtype::oid", database="postgres")) for name in ("pt", "_pt")}
        # The new server hands out the old one's numbers from the first of them on.
        fresh = root / "fresh-seed"
        shutil.copytree(seed, fresh)
        give_to_postgres(fresh)
        subprocess.run([str(BIN / "pg_resetwal"), "-o", str(min(numbers)), str(fresh)], check=True,
                       capture_output=True, **as_postgres())
        new = Server(root, fresh, "new", ["-c", "ssl=off"])
        servers.append(new)
        new.wait_ready(time.monotonic() + 60)
        new.sql("CREATE TYPE mood AS ENUM ('happy')", database="postgres")
        assert int(new.sql("SELECT 'mood'::regtype::oid", database="postgres")) in numbers
        relay.retarget(new.port)
        assert query(host, "SELECT 'happy'::mood AS m")["rows"] == [["happy"]]
    finally:
        relay.close()
        for s in servers:
            s.stop()
        shutil.rmtree(root, ignore_errors=True)
