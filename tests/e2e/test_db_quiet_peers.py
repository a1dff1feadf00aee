"""Database pools whose server went quiet or away, through zolvet-host: MariaDB
and PostgreSQL behind a relay the test silences, so that the connections
open at that moment carry nothing more while new ones pass."""
import os
import socket
import time

import pytest

from mariadb_fixtures import mariadb  # noqa: F401
from postgres_fixtures import postgres  # noqa: F401
from relay_fixtures import SilentRelay

EXT = "com.example.quiet"
STOPPED = "Stopped waiting for this query. The server may still be running it."
# The host promises an acquisition within 10 s; the rest is a loaded machine's slack.
ANSWER_WAIT = 60


@pytest.fixture(params=["mysql", "postgres"])
def engine(request):
    server = request.getfixturevalue("mariadb").plain if request.param == "mysql" else \
        request.getfixturevalue("postgres").plain
    relay = SilentRelay(server.port)
    yield request.param, server, relay
    relay.close()


def args(conn="c", **extra):
    return {"extensionId": EXT, "connId": conn, **extra}


def connect(host, kind, server, relay, conn="c"):
    config = server.config(port=relay.port)
    if kind == "postgres":
        config["sslMode"] = "disable"
    host.call(f"db_{kind}_connect", args(conn, config=config), timeout=ANSWER_WAIT)


def rows(answer):
    return answer["rows"]


def keepalive_timers(port):
    """The seconds left on the keep-alive timer of each established connection to 127.0.0.1:port."""
    left = []
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            remote, state, (timer, when) = fields[2], fields[3], fields[5].split(":")
            if remote == f"0100007F:{port:04X}" and state == "01" and timer == "02":
                left.append(int(when, 16) / os.sysconf("SC_CLK_TCK"))
    return left


def test_the_next_query_after_an_idle_connection_went_quiet_is_answered(host, engine):
    kind, server, relay = engine
    connect(host, kind, server, relay)
    relay.silence()
    # Two queries at once: the first one's check of the quiet connection is
    # bounded, a new connection serves it, and the second one follows.
    first = host.send(f"db_{kind}_query", args(sql="SELECT 2", params=[]))
    second = host.send(f"db_{kind}_query", args(sql="SELECT 3", params=[]))
    for call_id, value in ((first, 2), (second, 3)):
        answer = host.answer(call_id, timeout=ANSWER_WAIT)
        assert "ok" in answer and rows(answer["ok"]) == [[value]], answer
    # The ping of a quiet idle connection is bounded as well, and the pool
    # keeps serving afterwards.
    relay.silence()
    assert host.error_of(f"db_{kind}_ping", args(), timeout=ANSWER_WAIT) == "Ping timed out"
    assert rows(host.call(f"db_{kind}_query", args(sql="SELECT 4", params=[]), timeout=ANSWER_WAIT)) == [[4]]


def test_a_stopped_query_on_a_quiet_connection_lets_disconnect_and_reconnect_through(host, engine):
    kind, server, relay = engine
    connect(host, kind, server, relay)
    relay.silence()
    waiting = host.send(f"db_{kind}_query", args(sql="SELECT 2", params=[], queryId="q1"))
    # The stop finds the query waiting for its connection (or running) and ends its wait.
    deadline = time.monotonic() + ANSWER_WAIT
    while True:
        stopped = host.call("db_stop_query", {"extensionId": EXT, "queryId": "q1"})
        if stopped or host.answered(waiting):
            break
        assert time.monotonic() < deadline, "the query never became stoppable"
    answer = host.answer(waiting, timeout=ANSWER_WAIT)
    assert answer.get("err") == STOPPED or rows(answer["ok"]) == [[2]], answer
    host.call(f"db_{kind}_disconnect", args(), timeout=ANSWER_WAIT)
    connect(host, kind, server, relay)
    assert rows(host.call(f"db_{kind}_query", args(sql="SELECT 5", params=[]), timeout=ANSWER_WAIT)) == [[5]]
    # A reconnect under the same key while the old pool's only connection is quiet.
    relay.silence()
    connect(host, kind, server, relay)
    assert rows(host.call(f"db_{kind}_query", args(sql="SELECT 6", params=[]), timeout=ANSWER_WAIT)) == [[6]]


def test_connections_probe_a_silent_path_within_a_minute(host, engine):
    kind, server, relay = engine
    connect(host, kind, server, relay)
    # The system's default waits two hours before its first probe.
    timers = keepalive_timers(relay.port)
    assert timers and all(left <= 60 for left in timers), timers


def test_connects_to_a_silent_server_leave_the_blocking_pool_free(host):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(256)  # never accepts: every connect waits out its time-out
    port = listener.getsockname()[1]
    try:
        config = {"host": "127.0.0.1", "port": port, "user": "u", "password": "p", "sslMode": "disable"}
        # More connects than the shared blocking pool has threads.
        connects = [host.send("db_postgres_connect", args(f"s{i}", config=config)) for i in range(70)]
        host.call("extension_storage_read", {"slug": "y"})
        assert not any(host.answered(c) for c in connects), "a file read waited behind the connects"
        for c in connects:
            assert "err" in host.answer(c, timeout=4 * ANSWER_WAIT)
    finally:
        listener.close()


SLEEP_SQL = {"mysql": "SELECT SLEEP(60)", "postgres": "SELECT pg_sleep(60)"}
SLEEPING_SQL = {"mysql": "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(60)'",
                "postgres": "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)'"}


def test_a_stopped_statement_whose_answer_cannot_come_back_lets_its_connection_go(host, engine):
    kind, server, relay = engine
    connect(host, kind, server, relay)
    call = host.send(f"db_{kind}_query", args(sql=SLEEP_SQL[kind], params=[], queryId="long"))
    deadline = time.monotonic() + ANSWER_WAIT
    while int(server.sql(SLEEPING_SQL[kind]).strip()) < 1:
        assert time.monotonic() < deadline, "the statement never reached the server"
        time.sleep(0.05)
    relay.silence()
    # The cancel reaches the server on a new connection; its answer to the
    # statement's own connection never arrives.
    assert host.call("db_stop_query", {"extensionId": EXT, "queryId": "long"}, timeout=ANSWER_WAIT) is True
    assert host.answer(call, timeout=ANSWER_WAIT).get("err") == STOPPED
    host.call(f"db_{kind}_disconnect", args(), timeout=ANSWER_WAIT)
