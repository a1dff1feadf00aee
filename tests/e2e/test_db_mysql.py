"""The MySQL client of the extensions through zolvet-host, against three
MariaDB servers from Debian (with TLS, without, and with TLS required)."""
import threading
import time

import pytest

from conftest import TSAN_HOST, HostError
from mariadb_fixtures import DATABASE, PASSWORD, USER, RecordingProxy, mariadb  # noqa: F401
from postgres_fixtures import ENDED_IN_TRANSACTION, rows_or_errors

EXT = "com.example.dbm"
STOPPED = "Stopped waiting for this query. The server may still be running it."
NO_TLS = "error occurred while attempting to establish a TLS connection: server does not support TLS"
CIPHER_SQL = "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'SSL_CIPHER'"


@pytest.fixture
def host(start_host):
    return start_host()


def connect(host, config, conn="c", ext=EXT):
    return host.call("db_mysql_connect", {"extensionId": ext, "connId": conn, "config": config})


def query(host, sql, params=(), conn="c", ext=EXT, **extra):
    return host.call("db_mysql_query", {"extensionId": ext, "connId": conn, "sql": sql, "params": list(params),
                                        **extra})


def query_multi(host, sql, params=(), conn="c", **extra):
    return host.call("db_mysql_query_multi", {"extensionId": EXT, "connId": conn, "sql": sql, "params": list(params),
                                              **extra})


def cipher(host, conn):
    return query(host, CIPHER_SQL, conn=conn)["rows"][0][0]


def test_tls_modes_against_each_server(host, mariadb):
    servers = {"tls": mariadb.tls, "none": mariadb.plain, "required": mariadb.required}
    cas = {"right": mariadb.ca, "unrelated": mariadb.other_ca, "none": None}
    # (mode, server) -> outcome per CA: "enc", "plain" or "fail"; one string: the same for every CA.
    table = {
        (None, "tls"): "enc", (None, "none"): "plain", (None, "required"): "enc",
        ("disable", "tls"): "plain", ("disable", "none"): "plain", ("disable", "required"): "fail",
        ("prefer", "tls"): "enc", ("prefer", "none"): "plain", ("prefer", "required"): "enc",
        # A CA handed with require does not make it verify.
        ("require", "tls"): "enc", ("require", "none"): "notls", ("require", "required"): "enc",
        # Without a CA the verify modes trust the system bundle, which does not hold the test CA.
        ("verify_ca", "tls"): {"right": "enc", "unrelated": "fail", "none": "fail"},
        ("verify_ca", "none"): "fail",
        ("verify_ca", "required"): {"right": "enc", "unrelated": "fail", "none": "fail"},
        ("Verify-Full ", "tls"): {"right": "enc", "unrelated": "fail", "none": "fail"},
        ("Verify-Full ", "none"): "fail",
        ("verify_full", "required"): {"right": "enc", "unrelated": "fail", "none": "fail"},
        ("allow", "tls"): "mode",
    }
    # A working pool stays registered through every failed connect under its key.
    connect(host, mariadb.tls.config(), conn="kept")
    mismatches = []
    for (mode, server_name), outcome in table.items():
        for ca_name, ca in cas.items():
            expected = outcome[ca_name] if isinstance(outcome, dict) else outcome
            config = servers[server_name].config(sslMode=mode, sslRootCert=ca)
            case = (mode, server_name, ca_name)
            try:
                connect(host, config, conn="m")
                got = "enc" if cipher(host, "m") else "plain"
            except HostError as e:
                if expected == "mode":
                    got = "mode" if e.value == f'Unknown TLS mode "{mode}". Use disable, prefer, require, verify_ca ' \
                                                 f"or verify_full." else e.value
                elif expected == "notls":
                    got = "notls" if e.value == NO_TLS else e.value
                else:
                    got = "fail"
                connect(host, mariadb.tls.config(), conn="kept")  # failures change nothing
            if got != expected:
                mismatches.append((case, expected, got))
            host.call("db_mysql_disconnect", {"extensionId": EXT, "connId": "m"})
    assert mismatches == []


def test_failed_connect_keeps_the_registered_pool(host, mariadb):
    connect(host, mariadb.plain.config())
    query(host, "CREATE TABLE IF NOT EXISTS kept(v INT)")
    bad = mariadb.plain.config(password="wrong")
    err = host.error_of("db_mysql_connect", {"extensionId": EXT, "connId": "c", "config": bad})
    assert "Access denied" in err
    assert query(host, "SELECT 1 AS one")["rows"] == [[1]]
    assert host.call("db_mysql_ping", {"extensionId": EXT, "connId": "c"}) is True
    host.call("db_mysql_disconnect_all", {"extensionId": EXT})
    assert host.error_of("db_mysql_ping", {"extensionId": EXT, "connId": "c"}) == "Not connected"


CELL_TABLE = """
CREATE TABLE IF NOT EXISTS cells (
  ubig BIGINT UNSIGNED, flag TINYINT(1), tiny_dec DECIMAL(20,10), money DECIMAL(10,2),
  blob_text BLOB, blob_bin BLOB, vb VARBINARY(8), dt DATETIME(3), bits BIT(4), yr YEAR, doc JSON, pt POINT,
  big BIGINT, neg BIGINT, f FLOAT, d DOUBLE, day DATE, t TIME(6), long_t TIME, zero_day DATE, txt VARCHAR(20));
DELETE FROM cells;
SET sql_mode = '';
INSERT INTO cells VALUES (18446744073709551615, 1, 0.0000001000, 12.50, 'h\\xc3\\xa9llo\\n', x'00', x'FFFE',
  '2024-03-01 14:05:09.250', b'1010', 2024, '{"a": [1, 2]}', POINT(1, 2), 9007199254740992, -9007199254740992,
  0.1, 0.1, '2024-03-01', '12:00:00.120500', '25:00:00', '0000-00-00', 'plain');
"""

EXPECTED_CELLS = {
    "ubig": "18446744073709551615", "flag": True, "tiny_dec": "1.000E-7", "money": "12.50",
    "blob_text": "héllo\n", "blob_bin": {"__type": "bytes", "len": 1, "b64": "AA=="},
    "vb": {"__type": "bytes", "len": 2, "b64": "//4="}, "dt": "2024-03-01 14:05:09.250", "bits": 10, "yr": 2024,
    "doc": {"a": [1, 2]}, "pt": {"__undecoded": "GEOMETRY"}, "big": "9007199254740992", "neg": "-9007199254740992",
    "f": 0.10000000149011612, "d": 0.1, "day": "2024-03-01", "t": "12:00:00.120500",
    "long_t": {"__undecoded": "TIME"}, "zero_day": {"__undecoded": "DATE"}, "txt": "plain",
}


def test_cells_are_the_same_through_both_protocols(host, mariadb):
    mariadb.tls.sql(CELL_TABLE.replace("\\xc3\\xa9", "é"), DATABASE)
    connect(host, mariadb.tls.config())
    binary = query(host, "SELECT * FROM cells")
    text = query_multi(host, "SELECT * FROM cells")[0]
    assert binary["columns"] == list(EXPECTED_CELLS)
    assert dict(zip(binary["columns"], binary["rows"][0])) == EXPECTED_CELLS
    assert text["rows"] == binary["rows"]
    nulls = query(host, "SELECT NULL AS n, CAST(NULL AS SIGNED) AS i")
    assert nulls["rows"] == [[None, None]]


def test_parameters_bind_by_their_kind(host, mariadb):
    connect(host, mariadb.plain.config())
    valid = {"__type": "bytes", "len": 2, "b64": "AP8="}
    invalid = {"__type": "bytes", "b64": "AP8"}
    r = query(host, "SELECT CAST(? AS CHAR), CAST(? AS CHAR), CAST(? AS CHAR), CAST(? AS CHAR), HEX(?), ?, ?, ?",
              [2**63, 2**63 - 1, -1, 0.5, valid, invalid, True, None])
    assert r["rows"] == [["9223372036854775808", "9223372036854775807", "-1", "0.5", "00FF",
                          '{"__type":"bytes","b64":"AP8"}', 1, None]]


def test_executor_rules(host, mariadb):
    # The parameter rule comes before the look-up of the connection.
    err = host.error_of("db_mysql_query", {"extensionId": EXT, "connId": "none", "sql": "SELECT 1", "params": [1],
                                           "multiStatement": True})
    assert err == "multiStatement queries do not accept bound parameters"
    assert host.error_of("db_mysql_query", {"extensionId": EXT, "connId": "none", "sql": "SELECT 1",
                                            "params": []}) == "Not connected"
    connect(host, mariadb.plain.config())
    # Two statements on the prepared path are the server's syntax error.
    err = host.error_of("db_mysql_query", {"extensionId": EXT, "connId": "c", "sql": "SELECT 1; SELECT 2",
                                           "params": []})
    assert "SQL syntax" in err
    r = query(host, "CREATE TABLE IF NOT EXISTS ai(id INT AUTO_INCREMENT PRIMARY KEY, v INT); "
                    "SELECT 1 AS a; SELECT 2 AS b; DO 1", multiStatement=True)
    assert (r["columns"], r["rows"]) == (["b"], [[2]])
    r = query(host, "INSERT INTO ai(v) VALUES (?), (?)", [1, 2])
    assert r["affectedRows"] == 2 and r["lastInsertId"] is not None and r["columns"] == []
    # A statement that returns rows counts no affected rows; an empty result is described.
    r = query(host, "SELECT id, v FROM ai WHERE v < 0")
    assert (r["columns"], r["rows"], r["affectedRows"], r["lastInsertId"]) == (["id", "v"], [], 0, None)
    r = query(host, "SELECT id FROM ai", maxRows=1)
    assert len(r["rows"]) == 1 and r["truncated"] is True
    # The context text runs first on the same connection, unless there are parameters.
    records = query_multi(host, "SELECT @x AS x; UPDATE ai SET v = v", contextSql="SET @x = 5", queryId="q")
    assert [rec["rows"] for rec in records] == [[[5]], []]
    assert records[1]["affectedRows"] == 0
    records = query_multi(host, "SELECT @y AS y, ? AS p", [7], contextSql="SET @y = 1")
    assert len(records) == 1 and records[0]["rows"] == [[None, 7]]
    assert query_multi(host, "SELECT id FROM ai WHERE id < 0") == [
        {"columns": ["id"], "rows": [], "affectedRows": 0, "lastInsertId": None, "truncated": False}]


def start_sleep(host, query_id=None, conn="c", seconds=30, **extra):
    args = {"extensionId": EXT, "connId": conn, "sql": f"SELECT SLEEP({seconds})", "params": [], **extra}
    if query_id:
        args["queryId"] = query_id
    return host.send("db_mysql_query", args)


def wait_running(mariadb_server, seconds=30, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if mariadb_server.sql(f"SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP({seconds})'").strip() != "0":
            return
        time.sleep(0.05)
    raise TimeoutError("the query never started")


def test_stop_kills_the_query_on_the_server(host, mariadb):
    server = mariadb.plain
    connect(host, server.config())
    call = start_sleep(host, "q1", seconds=31)
    wait_running(server, 31)
    assert host.call("db_stop_query", {"extensionId": EXT, "queryId": "q1"}) is True
    assert host.answer(call, timeout=10)["err"] == "Query execution was interrupted"
    # Ended queries, unknown and empty ids are not found.
    for qid in ("q1", "unknown", ""):
        assert host.call("db_stop_query", {"extensionId": EXT, "queryId": qid}) is False
    assert query(host, "SELECT 1 AS one")["rows"] == [[1]]


def test_query_without_id_cannot_be_stopped_and_times_out(host, mariadb):
    server = mariadb.plain
    connect(host, server.config())
    # Long enough for the statement to reach the server first, even under ThreadSanitizer.
    limit = 5000 if TSAN_HOST else 300
    call = start_sleep(host, seconds=32, timeoutMs=limit)
    wait_running(server, 32)
    assert host.call("db_stop_query", {"extensionId": EXT, "queryId": ""}) is False
    assert host.answer(call, timeout=10)["err"].startswith(f"Stopped waiting after {limit} ms.")
    # The abandoned statement's connection is closed, and the pool serves the next query.
    assert query(host, "SELECT 2 AS two")["rows"] == [[2]]
    # A query that lost the race gives up its running-query entry at once.
    call = start_sleep(host, "t", seconds=35, timeoutMs=300)
    assert host.answer(call, timeout=10)["err"].startswith("Stopped waiting after 300 ms.")
    assert host.call("db_stop_query", {"extensionId": EXT, "queryId": "t"}) is False


def test_stop_after_disconnect_fires_the_stop_signal(host, mariadb):
    server = mariadb.plain
    connect(host, server.config())
    call = start_sleep(host, "q2", seconds=33)
    wait_running(server, 33)
    disconnect = host.send("db_mysql_disconnect", {"extensionId": EXT, "connId": "c"})
    deadline = time.monotonic() + 10
    # The key leaves the registry at once; the close then waits for the running query.
    while "err" not in host.answer(host.send("db_mysql_ping", {"extensionId": EXT, "connId": "c"}), timeout=10):
        if time.monotonic() > deadline:
            pytest.fail("the key stayed registered")
    assert host.call("db_stop_query", {"extensionId": EXT, "queryId": "q2"}) is True
    assert host.answer(call, timeout=10)["err"] == STOPPED
    assert host.answer(disconnect, timeout=10)["ok"] is None


def test_mysql_batches(host, mariadb):
    connect(host, mariadb.plain.config())
    query(host, "CREATE TABLE IF NOT EXISTS b(id BIGINT UNSIGNED PRIMARY KEY)")
    query(host, "DELETE FROM b")
    batch = lambda statements: {"extensionId": EXT, "connId": "c", "statements": statements}  # noqa: E731
    assert host.call("db_mysql_execute_batch", batch([])) == 0
    err = host.error_of("db_mysql_execute_batch", batch([
        {"sql": "INSERT INTO b VALUES (?)", "params": [1]}, ["INSERT INTO b VALUES (2)"],
        ["INSERT INTO b VALUES (?)", [1]]]))
    assert "Duplicate entry" in err
    assert query(host, "SELECT COUNT(*) AS n FROM b")["rows"] == [[0]]
    assert host.call("db_mysql_execute_batch", batch([
        {"sql": "INSERT INTO b VALUES (?)", "params": [2**64 - 1]}, ["INSERT INTO b VALUES (?)", [1]],
        ["UPDATE b SET id = id"]])) == 2
    assert query(host, "SELECT id FROM b ORDER BY id")["rows"] == [[1], ["18446744073709551615"]]
    for bad in ([{"sql": "SELECT 1", "params": None}], ["SELECT 1"], [[]], [["a", [], 3]]):
        assert "statements" in host.error_of("db_mysql_execute_batch", batch(bad))
    assert host.error_of("db_mysql_execute_batch", {"extensionId": EXT, "connId": "x",
                                                    "statements": []}) == "Not connected"


def test_sqlite_batches(host, tmp_path):
    path = tmp_path / "b.db"
    host.call("db_sqlite_connect", {"extensionId": EXT, "connId": "s",
                                    "config": {"path": str(path), "createIfMissing": True}})
    q = lambda sql: host.call("db_sqlite_query", {"extensionId": EXT, "connId": "s", "sql": sql, "params": []})  # noqa
    q("CREATE TABLE t(id INTEGER PRIMARY KEY, v)")
    batch = lambda statements, conn="s": {"extensionId": EXT, "connId": conn, "statements": statements}  # noqa: E731
    assert host.call("db_sqlite_execute_batch", batch([])) == 0
    # The guard refuses before the pool is looked up.
    err = host.error_of("db_sqlite_execute_batch", batch([["INSERT INTO t VALUES (9, 1)"],
                                                          ["ATTACH 'x.db' AS x"]], conn="none"))
    assert "ATTACH" in err
    err = host.error_of("db_sqlite_execute_batch", batch([["INSERT INTO t VALUES (1, ?)", [2**64 - 1]],
                                                          ["INSERT INTO t VALUES (2, -1)"],
                                                          ["INSERT INTO t VALUES (1, 0)"]]))
    assert "UNIQUE" in err
    assert q("SELECT COUNT(*) AS n FROM t")["rows"] == [[0]]
    assert host.call("db_sqlite_execute_batch", batch([
        ["INSERT INTO t VALUES (1, ?)", [2**64 - 1]], {"sql": "INSERT INTO t VALUES (2, ?)", "params": [-1]},
        {"sql": "INSERT INTO t VALUES (3, ?)", "params": [{"__type": "bytes", "b64": "AP8="}]}])) == 3
    assert q("SELECT typeof(v) AS k FROM t ORDER BY id")["rows"] == [["real"], ["integer"], ["blob"]]


def test_query_id_is_registered_before_the_context_runs(host, mariadb):
    server = mariadb.plain
    connect(host, server.config())
    call = host.send("db_mysql_query_multi", {"extensionId": EXT, "connId": "c", "sql": "SELECT 1", "params": [],
                                              "contextSql": "SELECT SLEEP(34)", "queryId": "ctx"})
    wait_running(server, 34)
    assert host.call("db_stop_query", {"extensionId": EXT, "queryId": "ctx"}) is True
    assert host.answer(call, timeout=10)["err"] == "Query execution was interrupted"


def test_reconnect_closes_the_old_pool_and_disconnect_all_keeps_other_extensions(host, mariadb):
    server = mariadb.plain
    # A database of its own tells this test's sessions from any other test's.
    server.sql("CREATE DATABASE IF NOT EXISTS rc")
    sessions = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = 'rc'"
    config = server.config(database="rc")

    def wait_sessions(n):
        deadline = time.monotonic() + 10
        while int(server.sql(sessions)) != n:
            if time.monotonic() > deadline:
                pytest.fail(f"expected {n} sessions, the server has {server.sql(sessions).strip()}")
            time.sleep(0.05)

    wait_sessions(0)
    connect(host, config, conn="a", ext="e1")
    connect(host, config, conn="a", ext="e1")
    wait_sessions(1)
    connect(host, config, conn="b", ext="e1")
    connect(host, config, conn="a", ext="e10")
    wait_sessions(3)
    host.call("db_mysql_disconnect_all", {"extensionId": "e1"})
    wait_sessions(1)
    assert query(host, "SELECT 1 AS one", conn="a", ext="e10")["rows"] == [[1]]
    assert host.call("db_mysql_disconnect", {"extensionId": "e1", "connId": "never"}) is None


def test_no_credential_leaves_before_the_tls_the_mode_requires(host, mariadb):
    relay = RecordingProxy(mariadb.plain.port)
    hostile = RecordingProxy()
    try:
        for mode, ca in (("require", None), ("verify_ca", mariadb.ca), ("verify_full", mariadb.ca)):
            config = {**mariadb.plain.config(sslMode=mode, sslRootCert=ca), "port": relay.port}
            assert host.error_of("db_mysql_connect", {"extensionId": EXT, "connId": "r", "config": config}), mode
            config["port"] = hostile.port
            assert host.error_of("db_mysql_connect", {"extensionId": EXT, "connId": "r", "config": config}), mode
        sent = relay.client_bytes() + hostile.client_bytes()
        assert USER.encode() not in sent and PASSWORD.encode() not in sent
        # "prefer" logs in without TLS, but never with the clear-text plugin a server without TLS asks for.
        config = {**mariadb.plain.config(sslMode="prefer"), "port": hostile.port}
        assert "restricted_auth" in host.error_of("db_mysql_connect", {"extensionId": EXT, "connId": "r",
                                                                        "config": config})
        assert PASSWORD.encode() not in hostile.client_bytes()
        config = {**mariadb.plain.config(sslMode="prefer"), "port": relay.port}
        assert connect(host, config, conn="p") is None
        assert query(host, "SELECT CURRENT_USER()", conn="p")["rows"] == [[f"{USER}@%"]]
        assert PASSWORD.encode() not in relay.client_bytes()
    finally:
        relay.close()
        hostile.close()


def test_a_transaction_left_open_does_not_swallow_later_writes(host, mariadb):
    server = mariadb.plain
    connect(host, server.config())
    query(host, "CREATE TABLE IF NOT EXISTS left_open(v INT) ENGINE=InnoDB")
    error = host.error_of("db_mysql_query", {"extensionId": EXT, "connId": "c", "params": [], "multiStatement": True,
                                             "sql": "BEGIN; INSERT INTO left_open VALUES (1); INSERT INTO missing VALUES (1)"})
    assert "missing" in error
    assert query(host, "INSERT INTO left_open VALUES (2)")["affectedRows"] == 1
    host.call("db_mysql_disconnect", {"extensionId": EXT, "connId": "c"})
    assert server.sql("SELECT v FROM left_open", DATABASE) == "2\n"


def test_a_stop_that_waited_for_a_connection_never_kills_the_next_query(host, mariadb):
    server = mariadb.plain
    connect(host, server.config())
    # The pool's five connections are busy; "a" ends first, then "b1".
    a = start_sleep(host, "a", seconds=5)
    b1 = start_sleep(host, seconds=8)
    rest = [start_sleep(host, seconds=10) for _ in range(3)]
    # All five must be on the server before "c" and the stop queue up, or the
    # stop could find a free connection while "a" still runs.
    busy = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO IN " \
           "('SELECT SLEEP(5)', 'SELECT SLEEP(8)', 'SELECT SLEEP(10)')"
    deadline = time.monotonic() + 30
    while int(server.sql(busy).strip()) < 5:
        assert time.monotonic() < deadline, "the five queries never ran together"
        time.sleep(0.05)
    # "c" waits for a connection, then the stop does: "c" gets a's session when "a" ends.
    c = start_sleep(host, "c", seconds=5)
    stop = host.send("db_stop_query", {"extensionId": EXT, "queryId": "a"})
    assert host.answer(a, timeout=30)["ok"]["rows"] == [[0]]
    assert host.answer(stop, timeout=30)["ok"] is False
    assert host.answer(c, timeout=30)["ok"]["rows"] == [[0]]
    for call in (b1, *rest):
        assert host.answer(call, timeout=30)["ok"]["rows"] == [[0]]


ROLLED_BACK = "autocommit was turned off and the call ended inside a transaction: its changes were rolled back"


def session_id(host):
    return query(host, "SELECT CONNECTION_ID()")["rows"][0][0]


def test_autocommit_and_session_settings_end_with_the_call(host, mariadb):
    server = mariadb.plain
    connect(host, server.config())
    query(host, "CREATE TABLE IF NOT EXISTS autocommit_roads(road VARCHAR(40)) ENGINE=InnoDB")
    query(host, "DELETE FROM autocommit_roads")
    sid = session_id(host)
    # A prepared SET, then writes: each is its own call and is kept.
    query(host, "SET autocommit = 0")
    for _ in range(3):
        assert query(host, "INSERT INTO autocommit_roads VALUES ('prepared')")["affectedRows"] == 1
    # Within one script: committed writes are kept; writes left open are refused, not answered as saved.
    query(host, "SET autocommit = 0; INSERT INTO autocommit_roads VALUES ('committed'); COMMIT", multiStatement=True)
    open_writes = [
        ("db_mysql_query", {"sql": "SET autocommit = 0; INSERT INTO autocommit_roads VALUES ('open')", "multiStatement": True}),
        ("db_mysql_query_multi", {"sql": "INSERT INTO autocommit_roads VALUES ('open')", "contextSql": "SET autocommit = 0"}),
        ("db_mysql_query_multi", {"sql": "SET @@session.autocommit = OFF; INSERT INTO autocommit_roads VALUES ('open')"}),
        ("db_mysql_execute_batch", {"statements": [{"sql": "SET autocommit = 0", "params": []},
                                                   {"sql": "INSERT INTO autocommit_roads VALUES ('batch')", "params": []}]}),
    ]
    outcomes = []
    for cmd, args in open_writes:
        try:
            outcomes.append(host.call(cmd, {"extensionId": EXT, "connId": "c", "params": [], **args}))
        except HostError as e:
            outcomes.append(e.value)
    # The batch ends in its own COMMIT, so its write is kept.
    assert outcomes == [ROLLED_BACK, ROLLED_BACK, ROLLED_BACK, 1]
    # Other session settings and variables a call set are gone for the next one.
    settings = "SELECT @@autocommit, @@time_zone, @left, @@character_set_results, DATABASE()"
    before = query(host, settings)["rows"]
    assert before[0][:3] + before[0][4:] == [1, "SYSTEM", None, DATABASE]
    query(host, "SET time_zone = '+05:00'; SET @left = 1; SET NAMES latin1; USE mysql", multiStatement=True)
    assert session_id(host) == sid
    assert query(host, settings)["rows"] == before
    # A session that started in no database cannot leave the one a call chose: it is closed.
    connect(host, server.config(database=None), conn="none")
    query(host, "USE mysql", conn="none", multiStatement=True)
    assert query(host, "SELECT DATABASE()", conn="none")["rows"] == [[None]]
    host.call("db_mysql_disconnect", {"extensionId": EXT, "connId": "c"})
    assert sorted(server.sql("SELECT road FROM autocommit_roads", DATABASE).split()) == \
        ["batch", "committed", "prepared", "prepared", "prepared"]


def test_a_server_that_starts_sessions_without_autocommit(host, mariadb):
    server = mariadb.plain
    server.sql("SET GLOBAL autocommit = 0")
    try:
        connect(host, server.config())
        query(host, "CREATE TABLE IF NOT EXISTS kept_global(v INT) ENGINE=InnoDB")
        assert query(host, "INSERT INTO kept_global VALUES (1)")["affectedRows"] == 1
        assert query(host, "INSERT INTO kept_global VALUES (2); INSERT INTO kept_global VALUES (3)",
                     multiStatement=True)["affectedRows"] == 2
        assert query(host, "SELECT @@autocommit")["rows"] == [[1]]
        host.call("db_mysql_disconnect", {"extensionId": EXT, "connId": "c"})
        assert server.sql("SELECT v FROM kept_global ORDER BY v", DATABASE).split() == ["1", "2", "3"]
    finally:
        server.sql("SET GLOBAL autocommit = 1")


def test_writes_left_in_an_open_transaction_are_not_answered_as_saved(host, mariadb):
    server = mariadb.plain
    connect(host, server.config())
    query(host, "CREATE TABLE IF NOT EXISTS left_open_roads(road VARCHAR(40)) ENGINE=InnoDB")
    query(host, "DELETE FROM left_open_roads")
    roads = [
        ("db_mysql_query", {"sql": "START TRANSACTION; INSERT INTO left_open_roads VALUES ('script')",
                            "multiStatement": True}, ENDED_IN_TRANSACTION),
        ("db_mysql_query_multi", {"sql": "INSERT INTO left_open_roads VALUES ('context')", "contextSql": "BEGIN"},
         ENDED_IN_TRANSACTION),
        # A transaction that changed nothing loses nothing: its rows are answered.
        ("db_mysql_query", {"sql": "BEGIN; SELECT 7 AS seven", "multiStatement": True}, [[7]]),
        ("db_mysql_query", {"sql": "BEGIN; INSERT INTO left_open_roads VALUES ('committed'); COMMIT",
                            "multiStatement": True}, []),
    ]
    assert rows_or_errors(host, EXT, roads) == [expected for _, _, expected in roads]
    assert server.sql("SELECT road FROM left_open_roads", DATABASE).split() == ["committed"]


def test_long_statements_on_many_keys_leave_stops_and_sqlite_their_threads(host, mariadb, tmp_path):
    server = mariadb.plain
    keys = [f"k{i}" for i in range(9)]
    for key in keys:
        connect(host, server.config(), conn=key)
    # Four long statements on each of nine keys: more than any one share of threads.
    sleeps = {f"{key}-{n}": start_sleep(host, f"{key}-{n}", conn=key, seconds=60) for key in keys for n in range(4)}
    deadline = time.monotonic() + 60
    sql = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(60)'"
    while int(server.sql(sql).strip()) < len(sleeps):
        assert time.monotonic() < deadline, "some statements never reached the server"
        time.sleep(0.05)
    # SQLite does not wait behind them.
    lite = {"extensionId": EXT, "connId": "lite"}
    host.call("db_sqlite_connect", {**lite, "config": {"path": str(tmp_path / "lite.db"), "createIfMissing": True}})
    assert host.call("db_sqlite_query", {**lite, "sql": "SELECT 1", "params": []})["rows"] == [[1]]
    # Nor does a stop: KILL QUERY runs at once, and only its statement ends.
    assert host.call("db_stop_query", {"extensionId": EXT, "queryId": "k4-2"}) is True
    assert host.answer(sleeps.pop("k4-2"), timeout=30)["err"] == "Query execution was interrupted"
    assert not any(host.answered(call) for call in sleeps.values())
    for query_id, call in sleeps.items():
        assert host.call("db_stop_query", {"extensionId": EXT, "queryId": query_id}) is True
        assert host.answer(call, timeout=30)["err"] == "Query execution was interrupted"


@pytest.mark.parametrize("road", ["query", "query_multi", "contextSql"])
def test_a_role_a_call_chose_ends_with_the_call(host, mariadb, road):
    server = mariadb.plain
    # A user who may only read, holding a role that may write, not as its default.
    server.sql("CREATE ROLE IF NOT EXISTS writer; GRANT INSERT ON fx.* TO writer;"
               "CREATE USER IF NOT EXISTS 'reader'@'%' IDENTIFIED BY 'reader-pw'; GRANT SELECT ON fx.* TO 'reader'@'%';"
               "GRANT writer TO 'reader'@'%'; CREATE TABLE IF NOT EXISTS fx.roles(v INT)")
    connect(host, server.config(user="reader", password="reader-pw"))
    if road == "query":
        query(host, "SET ROLE writer")
    elif road == "query_multi":
        query_multi(host, "SET ROLE writer; INSERT INTO roles VALUES (1)")
    else:
        query_multi(host, "INSERT INTO roles VALUES (1)", contextSql="SET ROLE writer")
    # The next call gets a session with the login's own privileges.
    with pytest.raises(HostError) as denied:
        query(host, "INSERT INTO roles VALUES (2)")
    assert denied.value.value.startswith("INSERT command denied to user 'reader'@")
    assert query(host, "SELECT CURRENT_ROLE() AS r")["rows"] == [[None]]
