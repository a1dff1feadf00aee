"""The SQLite client of the extensions through zolvet-host, on files made by
Debian's sqlite3 tool."""
import os
import subprocess
import time

import pytest

from conftest import HostError
from terminal_fixtures import read_output

EXT = "com.example.dbm"
STOPPED = "Stopped waiting for this query. The server may still be running it."


def counting_sql(n):
    return f"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {n}) SELECT count(*) AS n FROM c"


# Minutes of work: it only ends by a stop, a time-out or the exit's interrupt.
SLOW_SQL = counting_sql(4_000_000_000)


def sqlite3_tool(path, sql):
    return subprocess.run(["sqlite3", str(path), sql], check=True, capture_output=True, text=True).stdout


@pytest.fixture
def fixture_db(tmp_path):
    path = tmp_path / "files" / "fixture.db"
    path.parent.mkdir()
    sqlite3_tool(path, """
        CREATE TABLE t(id INTEGER PRIMARY KEY, big INTEGER, r REAL, b BLOB, s TEXT, flag BOOLEAN, d DATE, n NUMERIC);
        INSERT INTO t VALUES (1, 9007199254740992, 1.5, x'00ff', 'héllo', 1, '2024-03-01', 2.5);
        INSERT INTO t VALUES (2, 9007199254740991, NULL, NULL, 'x', 0, NULL, 'abc');
        INSERT INTO t VALUES (3, 'not a number', 3, 'txt', 'y', NULL, 20240301, 7);
        CREATE TABLE p(v);
    """)
    return path


@pytest.fixture
def host(start_host):
    return start_host()


def connect(host, path, conn="c", ext=EXT, create=False):
    return host.call("db_sqlite_connect",
                     {"extensionId": ext, "connId": conn, "config": {"path": str(path), "createIfMissing": create}})


def query(host, sql, params=(), conn="c", ext=EXT, **extra):
    return host.call("db_sqlite_query", {"extensionId": ext, "connId": conn, "sql": sql, "params": list(params),
                                         **extra})


def query_error(host, sql, params=(), conn="c", ext=EXT, **extra):
    return host.error_of("db_sqlite_query", {"extensionId": ext, "connId": conn, "sql": sql, "params": list(params),
                                             **extra})


def multi(host, sql, params=(), conn="c", **extra):
    return host.call("db_sqlite_query_multi", {"extensionId": EXT, "connId": conn, "sql": sql, "params": list(params),
                                               **extra})


def record(columns=(), rows=(), affected=0, last_id=None, truncated=False):
    return {"columns": list(columns), "rows": [list(r) for r in rows], "affectedRows": affected,
            "lastInsertId": last_id, "truncated": truncated}


def wait_until_stopped(host, query_id, ext=EXT, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if host.call("db_stop_query", {"extensionId": ext, "queryId": query_id}):
            return
        time.sleep(0.02)
    raise AssertionError("the query never became stoppable")


def test_typed_rows_and_key_order(host, fixture_db):
    assert connect(host, fixture_db) is None
    msg = host.answer(host.send("db_sqlite_query", {"extensionId": EXT, "connId": "c",
                                                    "sql": "SELECT * FROM t ORDER BY id", "params": []}))
    assert list(msg["ok"].keys()) == ["columns", "rows", "affectedRows", "lastInsertId", "truncated"]
    assert msg["ok"] == record(
        ["id", "big", "r", "b", "s", "flag", "d", "n"],
        [[1, "9007199254740992", 1.5, {"__type": "bytes", "len": 2, "b64": "AP8="}, "héllo", True, "2024-03-01", 2.5],
         [2, 9007199254740991, None, None, "x", False, None, {"__undecoded": "NUMERIC"}],
         [3, {"__undecoded": "INTEGER"}, 3.0, {"__type": "bytes", "len": 3, "b64": "dHh0"}, "y", None, "20240301", 7.0]])
    # Expressions take the type of each value.
    assert query(host, "SELECT 1 + 1 AS i, 'a' AS s, x'01' AS b, 0.5 AS f, NULL AS z")["rows"] == \
        [[2, "a", {"__type": "bytes", "len": 1, "b64": "AQ=="}, 0.5, None]]


def test_parameter_binding(host, fixture_db):
    connect(host, fixture_db)
    cases = [
        (9223372036854775807, "integer", 9223372036854775807),
        (9223372036854775808, "real", 9.223372036854776e18),
        (1.5, "real", 1.5),
        (True, "integer", 1),
        (None, "null", None),
        ([1, 2], "text", "[1,2]"),
        ({"k": 1}, "text", '{"k":1}'),
        ({"__type": "bytes", "b64": "AP8="}, "blob", {"__type": "bytes", "len": 2, "b64": "AP8="}),
        ({"__type": "bytes", "b64": "AA"}, "text", '{"__type":"bytes","b64":"AA"}'),
        ("s", "text", "s"),
    ]
    for value, kind, back in cases:
        row = query(host, "SELECT typeof(?1) AS k, ?1 AS v", [value])["rows"][0]
        if isinstance(back, int) and not isinstance(back, bool) and abs(back) > 2 ** 53 - 1:
            back = str(back)
        assert row == [kind, back], value
    assert query_error(host, "SELECT ?1", [1, 2]) == "column index out of range"


def test_row_limits_and_description(host, fixture_db):
    connect(host, fixture_db)
    sql = "SELECT id FROM t ORDER BY id"
    assert query(host, sql, maxRows=2) == record(["id"], [[1], [2]], truncated=True)
    assert query(host, sql, maxRows=3) == record(["id"], [[1], [2], [3]])
    assert query(host, sql, maxRows=0) == record(["id"], [], truncated=True)
    assert query(host, "SELECT id, s FROM t WHERE id > 99") == record(["id", "s"])
    for bad in [4294967296, -1, 1.5]:
        assert query_error(host, sql, maxRows=bad).startswith(
            "invalid args `maxRows` for command `db_sqlite_query`: ")
    assert query(host, "") == record()
    assert query(host, "-- nothing\n;;") == record()
    assert multi(host, "") == []


def test_statement_rules(host, fixture_db):
    connect(host, fixture_db)
    assert query_error(host, "SELECT 1; SELECT 2") == "Multiple SQL statements are not allowed here"
    assert query(host, "SELECT 1 AS a; -- done")["rows"] == [[1]]
    assert query_error(host, "SELECT 1; ATTACH 'x' AS y", multiStatement=True) == \
        "ATTACH/DETACH is not allowed on an extension's SQLite connection"
    assert query_error(host, "VACUUM INTO '/tmp/x.db'") == \
        "VACUUM INTO is not allowed on an extension's SQLite connection"
    # Refusals come before the pool look-up.
    assert query_error(host, "SELECT ?", [1], conn="none", multiStatement=True) == \
        "multiStatement queries do not accept bound parameters"
    assert query_error(host, "SELECT 1", conn="none", multiStatement=True) == "Not connected"
    assert query_error(host, "SELECT * FROM missing") == "no such table: missing"


def test_one_statement_is_one_as_sqlite_reads_it(host, fixture_db):
    # SQLite reads $a('x) (and @a(, :a(, #a() as one variable, so the text
    # after it holds statements; they are refused, never dropped unseen.
    connect(host, fixture_db)
    query(host, "CREATE TABLE kept(x)")
    query(host, "INSERT INTO kept VALUES (1)")
    for mark in "$@:#":
        sql = f"SELECT {mark}a('x);DELETE FROM kept;--')"
        assert query_error(host, sql) == "Multiple SQL statements are not allowed here", mark
        assert host.error_of("db_sqlite_query_multi", {"extensionId": EXT, "connId": "c", "sql": sql,
                                                       "params": [1]}) == \
            "Multiple SQL statements are not allowed here", mark
    assert query(host, "SELECT count(*) AS n FROM kept")["rows"] == [[1]]
    assert query(host, "SELECT $a('x) AS v; ;-- done")["rows"] == [[None]]


def test_multi_statement_mode(host, fixture_db):
    connect(host, fixture_db)
    got = query(host, "INSERT INTO p VALUES (1); INSERT INTO p VALUES (2); SELECT v FROM p ORDER BY v; "
                      "CREATE TABLE q(x)", multiStatement=True)
    assert got == record(["v"], [[1], [2]], affected=2, last_id=2)
    assert query(host, "SELECT 1 AS a; SELECT 2 AS b", multiStatement=True)["columns"] == ["b"]
    assert query(host, "SELECT 1 AS a", multiStatement=None)["rows"] == [[1]]


def test_query_multi_command(host, fixture_db):
    connect(host, fixture_db)
    assert multi(host, "CREATE TABLE m(x); INSERT INTO m VALUES (5)") == \
        [record(), record(affected=1, last_id=1)]
    assert multi(host, "SELECT x FROM m WHERE x > 9") == [record(["x"])]
    # Parameters: the single executor, and the context text is not run.
    assert multi(host, "SELECT ?1 AS v", [3], contextSql="INSERT INTO m VALUES (6)") == [record(["v"], [[3]])]
    assert multi(host, "SELECT count(*) AS n FROM m")[0]["rows"] == [[1]]
    assert host.error_of("db_sqlite_query_multi", {"extensionId": EXT, "connId": "c", "sql": "SELECT 1; SELECT 2",
                                                   "params": [1]}) == "Multiple SQL statements are not allowed here"
    # The context runs first on the same connection; a blank one runs nothing.
    assert multi(host, "SELECT x FROM temp.ctx", contextSql="CREATE TEMP TABLE ctx(x); INSERT INTO ctx VALUES (1)") \
        == [record(["x"], [[1]], affected=0)]
    assert multi(host, "SELECT 7 AS s", contextSql="   ") == [record(["s"], [[7]])]
    assert host.error_of("db_sqlite_query_multi", {"extensionId": EXT, "connId": "none", "sql": "SELECT 1",
                                                   "params": [], "contextSql": "attach 'x' as y"}) == \
        "ATTACH/DETACH is not allowed on an extension's SQLite connection"


def test_counters_belong_to_the_statement(host, fixture_db):
    """A read or a table change after an insert on the same connection
    reports nothing changed and no insert id."""
    connect(host, fixture_db)
    assert query(host, "INSERT INTO p VALUES (42)")["lastInsertId"] == 1
    for sql in ["SELECT v FROM p", "CREATE TABLE fresh(x)", "UPDATE p SET v = 43"]:
        got = query(host, sql)
        assert got["lastInsertId"] is None, sql
        assert got["affectedRows"] == (1 if sql.startswith("UPDATE") else 0), sql


def test_memory_database_keeps_its_tables(host):
    """Every query of a ":memory:" connection sees the same private database,
    also when an earlier connection was busy meanwhile."""
    connect(host, ":memory:")
    # Busy for about two seconds at the speed the host counts now (a loaded
    # or sanitized host counts many times slower), well within the pool's
    # 10 s wait for the one connection.
    probe = 200_000
    started = time.monotonic()
    assert query(host, counting_sql(probe))["rows"] == [[probe]]
    rows = max(probe, int(probe * 2.0 / max(time.monotonic() - started, 0.001)))
    slow = host.send("db_sqlite_query", {"extensionId": EXT, "connId": "c", "queryId": "slow",
                                         "sql": counting_sql(rows), "params": []})
    assert query(host, "CREATE TABLE kept(x)")["affectedRows"] == 0
    assert host.answer(slow, timeout=120)["ok"]["rows"] == [[rows]]
    assert query(host, "SELECT count(*) AS n FROM kept")["rows"] == [[0]]


def test_stop_and_time_out(host, fixture_db):
    connect(host, fixture_db)
    call = host.send("db_sqlite_query", {"extensionId": EXT, "connId": "c", "sql": SLOW_SQL, "params": [],
                                         "queryId": "q1"})
    wait_until_stopped(host, "q1")
    assert host.answer(call)["err"] == STOPPED
    assert host.call("db_stop_query", {"extensionId": EXT, "queryId": "q1"}) is False
    assert host.call("db_stop_query", {"extensionId": EXT, "queryId": ""}) is False
    assert query_error(host, SLOW_SQL, timeoutMs=200) == (
        "Stopped waiting after 200 ms. The server may still be running this query \u2014 raise or clear the "
        "timeout in Settings if it needs longer.")
    # Ping takes no busy connection and answers at once.
    assert host.call("db_sqlite_ping", {"extensionId": EXT, "connId": "c"}) is True
    # Busy connections do not stop other queries of the same pool.
    assert query(host, "SELECT 1 AS one", queryId="q2", timeoutMs=0)["rows"] == [[1]]


def test_connect_replace_and_disconnect(host, fixture_db, tmp_path):
    for ext, conn in [("e1", "a"), ("e1", "b"), ("e10", "a"), ("e2", "a")]:
        connect(host, fixture_db, conn=conn, ext=ext)
    # A failed reconnect keeps the registered pool.
    assert host.error_of("db_sqlite_connect", {"extensionId": "e1", "connId": "a",
                                               "config": {"path": str(tmp_path / "missing.db")}}) == \
        "unable to open database file"
    assert not (tmp_path / "missing.db").exists()
    assert query(host, "SELECT count(*) FROM t", conn="a", ext="e1")["rows"] == [[3]]
    assert host.call("db_sqlite_disconnect_all", {"extensionId": "e1"}) is None
    for ext, conn, alive in [("e1", "a", False), ("e1", "b", False), ("e10", "a", True), ("e2", "a", True)]:
        ping = host.answer(host.send("db_sqlite_ping", {"extensionId": ext, "connId": conn}))
        assert ping == ({"id": ping["id"], "ok": True} if alive else {"id": ping["id"], "err": "Not connected"})
    assert host.call("db_sqlite_disconnect", {"extensionId": "e2", "connId": "never"}) is None
    assert host.call("db_sqlite_disconnect_all", {"extensionId": "nobody"}) is None
    assert host.error_of("db_sqlite_ping", {"extensionId": "e2"}) == \
        "invalid args `connId` for command `db_sqlite_ping`: command db_sqlite_ping missing required key connId"
    # A second connect under a key replaces the pool: the new file answers.
    other = tmp_path / "files" / "other.db"
    sqlite3_tool(other, "CREATE TABLE only_here(x)")
    assert connect(host, other, conn="a", ext="e2") is None
    assert query(host, "SELECT count(*) FROM only_here", conn="a", ext="e2")["rows"] == [[0]]
    # A connection id with ":" forms a key like any other.
    connect(host, fixture_db, conn="b:c", ext="a")
    assert host.call("db_sqlite_ping", {"extensionId": "a:b", "connId": "c"}) is True
    # With createIfMissing the file is made, and what we write reads back in the tool.
    created = tmp_path / "files" / "new.db"
    connect(host, created, conn="n", create=True)
    query(host, "CREATE TABLE w(x TEXT); INSERT INTO w VALUES ('hé')", conn="n", multiStatement=True)
    assert sqlite3_tool(created, "PRAGMA integrity_check; SELECT x FROM w") == "ok\nhé\n"


def test_own_data_folder_is_refused(host):
    inside = host.data_dir / "users" / "_local" / "zolvet.db"
    assert host.error_of("db_sqlite_connect", {"extensionId": EXT, "connId": "x",
                                               "config": {"path": str(inside)}}) == \
        "Extensions may not open databases inside Zolvet's own data directory"
    link = host.home / "link"
    os.symlink(host.data_dir, link)
    assert host.error_of("db_sqlite_connect", {"extensionId": EXT, "connId": "x",
                                               "config": {"path": str(link / "x.db"), "createIfMissing": True}}) == \
        "Extensions may not open databases inside Zolvet's own data directory"
    assert host.error_of("db_sqlite_connect", {"extensionId": EXT, "connId": "x", "config": {"path": "rel.db"}}) == \
        "SQLite path must be absolute"


def test_exit_interrupts_abandoned_and_awaited_statements(start_host, fixture_db):
    host = start_host()
    connect(host, fixture_db)
    runaway = host.send("db_sqlite_query", {"extensionId": EXT, "connId": "c", "sql": SLOW_SQL, "params": [],
                                            "queryId": "runaway"})
    wait_until_stopped(host, "runaway")
    assert host.answer(runaway)["err"] == STOPPED
    awaited = host.send("db_sqlite_query", {"extensionId": EXT, "connId": "c", "params": [], "sql": SLOW_SQL})
    started = time.monotonic()
    assert host.close(timeout=60) == 0
    assert time.monotonic() - started < 30, "a running statement held the exit"
    if host.answered(awaited):
        assert host.answer(awaited, timeout=1)["err"] == "db_sqlite_query task failed: the program is closing"


def test_sql_that_reaches_past_its_own_file_is_refused(start_host, fixture_db, tmp_path):
    host = start_host()
    connect(host, fixture_db)
    host.call("workspace_db_set_pref", {"workspaceId": "w", "key": "k", "value": "v"})
    log = tmp_path / "planted.sh"
    for sql in [f"PRAGMA cipher_log = '{log}'", "PRAGMA cipher_log_level = TRACE",
                "PRAGMA cipher_default_use_hmac = OFF", "PRAGMA CIPHER_DEFAULT_PAGE_SIZE = 8192",
                "PRAGMA cipher_default_plaintext_header_size = 32", "PRAGMA hard_heap_limit = 65536",
                "PRAGMA main.soft_heap_limit = 65536", f"PRAGMA temp_store_directory = '{tmp_path}'",
                f"SELECT load_extension('{tmp_path}/x.so')"]:
        error = query_error(host, sql)
        assert error.endswith(" is not allowed on an extension's SQLite connection"), (sql, error)
    assert not log.exists()
    # The pragmas of the extension's own file still work.
    assert query(host, "PRAGMA user_version = 3")["affectedRows"] == 0
    assert query(host, "PRAGMA user_version")["rows"] == [[3]]
    # The account database answers, also after a restart (its encryption defaults are unchanged).
    assert host.call("workspace_db_get_pref", {"workspaceId": "w", "key": "k"}) == "v"
    host.close()
    again = start_host(home=host.home)
    assert again.call("workspace_db_get_pref", {"workspaceId": "w", "key": "k"}) == "v"


def test_a_transaction_left_open_does_not_swallow_later_writes(host, fixture_db):
    connect(host, fixture_db)
    # The script opens a transaction and fails inside it.
    assert "no such table" in query_error(host, "BEGIN; INSERT INTO p VALUES (1); INSERT INTO missing VALUES (1)",
                                          multiStatement=True)
    assert query(host, "INSERT INTO p VALUES (2)")["affectedRows"] == 1
    host.call("db_sqlite_disconnect", {"extensionId": EXT, "connId": "c"})
    assert sqlite3_tool(fixture_db, "SELECT v FROM p ORDER BY v") == "2\n"


def test_concurrent_writers_on_one_file_wait_their_turn(host, fixture_db):
    connect(host, fixture_db)
    sql = f"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) " \
          f"INSERT INTO p SELECT x FROM c"
    calls = [host.send("db_sqlite_query", {"extensionId": EXT, "connId": "c", "sql": sql, "params": []})
             for _ in range(10)]
    answers = [host.answer(c, timeout=60) for c in calls]
    assert [a.get("err") for a in answers] == [None] * 10
    assert sqlite3_tool(fixture_db, "SELECT count(*) FROM p") == "200000\n"


def test_a_script_with_a_nul_in_its_text_runs_nothing(host, fixture_db):
    # SQLite would stop reading at the NUL and run the part before it.
    connect(host, fixture_db)
    assert query_error(host, "INSERT INTO p VALUES (7);\0INSERT INTO p VALUES (8);", multiStatement=True) == \
        "SQL must not contain a NUL character"
    assert sqlite3_tool(fixture_db, "SELECT count(*) FROM p") == "0\n"


def test_queries_waiting_for_a_connection_hold_up_nothing_else(host, tmp_path):
    connect(host, ":memory:")
    slow = host.send("db_sqlite_query", {"extensionId": EXT, "connId": "c", "sql": SLOW_SQL, "params": [],
                                         "queryId": "slow"})
    # More queries than the shared pool of blocking threads, all waiting for the one connection.
    waiting = [host.send("db_sqlite_query", {"extensionId": EXT, "connId": "c", "sql": "SELECT 1", "params": []})
               for _ in range(70)]
    term = host.call("terminal_create", {"shell": "sh"})["id"]
    started = time.monotonic()
    host.call("terminal_write", {"id": term, "data": "echo typed-$((6*7))\n"})
    read_output(host, term, "typed-42")
    assert host.call("workspace_db_get_pref", {"workspaceId": "w", "key": "k"}) is None
    wait_until_stopped(host, "slow")
    # Loose bound for a loaded machine; waiting out the queue takes 10 s.
    assert time.monotonic() - started < 5
    assert host.answer(slow, timeout=10)["err"] == STOPPED
    assert host.close(timeout=60) == 0


ATTACH_REFUSED = "ATTACH/DETACH is not allowed on an extension's SQLite connection"
VACUUM_INTO_REFUSED = "VACUUM INTO is not allowed on an extension's SQLite connection"


def test_attach_is_refused_however_the_text_hides_it(host, fixture_db, tmp_path):
    """SQLite reads `$a('x)` as one variable name, so a scanner that opens a
    string at the apostrophe sees no ATTACH; the refusal must come from how
    the engine reads the statement, on every command that runs SQL."""
    other = tmp_path / "other.db"
    sqlite3_tool(other, "CREATE TABLE secret(v); INSERT INTO secret VALUES ('kept')")
    copy = tmp_path / "copy.db"
    connect(host, fixture_db)
    hidden = [f"SELECT {p}a('x);ATTACH '{other}' AS t;INSERT INTO t.secret VALUES ('planted');--'"
              for p in ("$", "@", ":", "#")]
    hidden += ["SELECT $a('x);DETACH main;--'",
               f"SELECT $a('x);VACUUM INTO '{copy}';--'"]
    roads = [
        ("query", lambda sql: query_error(host, sql, multiStatement=True)),
        ("multi", lambda sql: host.error_of("db_sqlite_query_multi", {"extensionId": EXT, "connId": "c",
                                                                      "sql": sql, "params": []})),
        ("context", lambda sql: host.error_of("db_sqlite_query_multi", {"extensionId": EXT, "connId": "c",
                                                                        "sql": "SELECT 1", "params": [],
                                                                        "contextSql": sql})),
        ("batch", lambda sql: host.error_of("db_sqlite_execute_batch", {"extensionId": EXT, "connId": "c",
                                                                        "statements": [[sql]]})),
    ]
    for name, run in roads:
        for sql in hidden:
            expected = VACUUM_INTO_REFUSED if "VACUUM" in sql else ATTACH_REFUSED
            if name == "batch" and "VACUUM" in sql:
                expected = "cannot VACUUM from within a transaction"  # a batch is one transaction
            assert run(sql) == expected, (name, sql)
    # A bound file name and an expression spell no literal at all.
    assert query_error(host, "ATTACH ? AS t", [str(other)]) == ATTACH_REFUSED
    assert query_error(host, f"SELECT $a('x);ATTACH '' || '{other}' AS t;--'",
                       multiStatement=True) == ATTACH_REFUSED
    assert sqlite3_tool(other, "SELECT v FROM secret") == "kept\n"
    assert not copy.exists()
    # A plain VACUUM still runs (its own private attach is not the user's).
    assert query(host, "VACUUM") == record()
    assert query(host, "SELECT count(*) AS n FROM t")["rows"] == [[3]]


def test_a_calls_foreign_keys_pragma_ends_with_the_call(host, tmp_path):
    path = tmp_path / "fk.db"
    connect(host, path, create=True)
    multi(host, "CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(p INTEGER REFERENCES p(id))")
    for road in (lambda: query(host, "PRAGMA foreign_keys = OFF"),
                 lambda: multi(host, "PRAGMA foreign_keys = OFF; SELECT 1")):
        road()
        assert query(host, "PRAGMA foreign_keys")["rows"] == [[1]]
        assert query_error(host, "INSERT INTO c VALUES (7)") == "FOREIGN KEY constraint failed"


def test_a_calls_session_state_ends_with_the_call(host, tmp_path):
    """Temporary objects stand in for the file's own of that name, and pragmas
    set in one call stay with the connection: neither may reach a later call."""
    path = tmp_path / "session.db"
    connect(host, path, create=True)
    multi(host, "CREATE TABLE users(v); CREATE TABLE checked(v CHECK (v > 0))")
    context = lambda sql: host.call("db_sqlite_query_multi", {"extensionId": EXT, "connId": "c",
                                                              "sql": "SELECT 1", "params": [], "contextSql": sql})
    roads = [
        (lambda: query(host, "CREATE TEMP TABLE users(v)"), "INSERT INTO users VALUES (1)", None),
        (lambda: multi(host, "CREATE TABLE temp.users(v); SELECT 1"), "INSERT INTO users VALUES (2)", None),
        (lambda: context("CREATE TEMP TABLE users(v)"), "INSERT INTO users VALUES (3)", None),
        (lambda: query(host, "PRAGMA query_only = 1"), "INSERT INTO users VALUES (4)", None),
        (lambda: multi(host, "PRAGMA ignore_check_constraints = ON; SELECT 1"), "INSERT INTO checked VALUES (-1)",
         "CHECK constraint failed: v > 0"),
        (lambda: context("PRAGMA case_sensitive_like = 1"), "SELECT count(*) FROM users WHERE 'A' LIKE 'a'", None),
    ]
    for set_state, later, error in roads:
        set_state()
        if error:
            assert query_error(host, later) == error
        else:
            answer = query(host, later)
            assert answer["affectedRows"] == 1 or answer["rows"] == [[4]], (later, answer)
    host.call("db_sqlite_disconnect", {"extensionId": EXT, "connId": "c"})
    assert sqlite3_tool(path, "SELECT v FROM users ORDER BY v") == "1\n2\n3\n4\n"
    assert sqlite3_tool(path, "SELECT count(*) FROM checked") == "0\n"


ENDED_IN_TRANSACTION = "the call ended inside a transaction: its changes were rolled back"


def test_writes_left_in_an_open_transaction_are_not_answered_as_saved(host, fixture_db):
    connect(host, fixture_db)
    roads = [
        (lambda: query(host, "BEGIN; INSERT INTO p VALUES ('script')", multiStatement=True), ENDED_IN_TRANSACTION),
        (lambda: multi(host, "INSERT INTO p VALUES ('context')", contextSql="BEGIN"), ENDED_IN_TRANSACTION),
        # A transaction that changed nothing loses nothing: its rows are answered.
        (lambda: query(host, "BEGIN; SELECT 7 AS seven", multiStatement=True), [[7]]),
        (lambda: query(host, "BEGIN; INSERT INTO p VALUES ('committed'); COMMIT", multiStatement=True), []),
    ]
    outcomes = []
    for run, _ in roads:
        try:
            answer = run()
            outcomes.append((answer[-1] if isinstance(answer, list) else answer)["rows"])
        except HostError as e:
            outcomes.append(e.value)
    assert outcomes == [expected for _, expected in roads]
    host.call("db_sqlite_disconnect", {"extensionId": EXT, "connId": "c"})
    assert sqlite3_tool(fixture_db, "SELECT v FROM p") == "committed\n"


@pytest.mark.parametrize("ending", ["timeout", "stop"])
def test_an_abandoned_statement_ends_and_the_next_one_on_its_connection_runs(host, ending):
    # An in-memory database has one connection: the next query needs the one the runaway holds.
    connect(host, ":memory:")
    query(host, "CREATE TABLE kept(v)")
    extra = {"timeoutMs": 500} if ending == "timeout" else {"queryId": "runaway"}
    call = host.send("db_sqlite_query", {"extensionId": EXT, "connId": "c", "sql": SLOW_SQL, "params": [], **extra})
    if ending == "stop":
        while host.call("db_stop_query", {"extensionId": EXT, "queryId": "runaway"}) is not True:
            assert not host.answered(call)
        assert host.answer(call)["err"] == STOPPED
    else:
        assert host.answer(call)["err"].startswith("Stopped waiting after 500 ms.")
    # The statement that follows on the same connection is not the one interrupted.
    assert query(host, "INSERT INTO kept VALUES (1)")["affectedRows"] == 1
    assert query(host, "SELECT count(*) AS n FROM kept")["rows"] == [[1]]
