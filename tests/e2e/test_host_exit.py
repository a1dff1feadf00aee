"""How zolvet-host ends and how its runtime holds up: every call answered once
(the last line too), exit within moments whatever peers do, parallel waits
that register and unregister quickly, and threads that follow the work."""
import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from grpc_fixtures import PROTOS

CLOSING = "task failed: the program is closing"
# The host's own limit is 2 s; the slack covers a loaded machine starting,
# sanitizing and reaping a process. What these tests catch, an exit that
# waits for a silent peer, a frozen bus or a statement, waits without end.
EXIT_BOUND = 2.0 + 10.0


def silent(sock):
    """Accepts connections on `sock` and never says a word; yields the list
    of accepted connections."""
    sock.listen(128)
    held = []
    done = threading.Event()

    def accept():
        sock.settimeout(0.2)
        while not done.is_set():
            try:
                held.append(sock.accept()[0])
            except OSError:
                pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    yield held
    done.set()
    t.join()
    for c in held:
        c.close()
    sock.close()


@pytest.fixture
def silent_peer():
    """A TCP peer on 127.0.0.1 that accepts and never answers: (address, accepted)."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    address = f"127.0.0.1:{sock.getsockname()[1]}"
    for held in silent(sock):
        yield address, held


@pytest.fixture
def silent_bus(tmp_path):
    """A Unix socket that accepts and never answers (a frozen system bus): (path, accepted)."""
    path = tmp_path / "bus.sock"
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(path))
    for held in silent(sock):
        yield path, held


def wait_for(predicate, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.02)


def ended_within(host, how):
    """Ends the host's input or sends SIGTERM; answers the seconds it took to end."""
    started = time.monotonic()
    if how == "eof":
        host.proc.stdin.close()
    elif how == "quit":
        host.shell("tray-menu", id="quit")
    else:
        host.proc.send_signal(signal.SIGTERM)
    try:
        host.proc.wait(30)
    except subprocess.TimeoutExpired:
        host.proc.kill()
        host.proc.wait()
        pytest.fail("the host did not end within 30 s")
    host._reader.join(5)
    return time.monotonic() - started


def round_trip(host):
    """One call answered: the host has started and reads its input."""
    assert host.error_of("no_such_command") == "Command no_such_command not found"


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def test_last_line_without_line_feed_is_answered(start_host):
    host = start_host()
    host.proc.stdin.write('{"id":1,"cmd":"no_such_command","args":{}}\n{"id":2,"cmd":"no_such_command","args":{}}')
    host.proc.stdin.flush()
    host.proc.stdin.close()
    assert host.proc.wait(30) == 0
    host._reader.join(5)
    assert host.answer(1, timeout=1)
    assert host.answer(2, timeout=1)["err"] == "Command no_such_command not found"


@pytest.mark.parametrize("how", ["eof", "sigterm"])
def test_exit_cancels_calls_waiting_on_silent_peers(start_host, silent_peer, tmp_path, how):
    """Network calls to peers that never answer, a stream without a head and an
    endless SQLite statement: the host still ends within moments, and what
    it answers says that it is closing."""
    address, accepted = silent_peer
    host = start_host()
    url = f"http://{address}/"
    calls = {
        "send_http_request": host.send("send_http_request", {"request": {
            "method": "GET", "url": url, "headers": {}, "timeout_ms": 0}}),
        "ai_stream_start": host.send("ai_stream_start", {"streamId": "s1", "url": url, "headers": {}, "body": None}),
        "oauth_client_credentials": host.send("oauth_client_credentials", {"request": {
            "token_url": url + "token", "client_id": "c", "client_secret": "s"}}),
        "call_grpc_unary": host.send("call_grpc_unary", {
            "address": address, "service": "demo.Greeter", "method": "SayHello", "requestJson": "{}",
            "metadata": [], "useTls": False, "protoPath": str(PROTOS / "demo.proto")}),
    }
    db = tmp_path / "endless.db"
    host.call("db_sqlite_connect", {"extensionId": "com.example.dbm", "connId": "c",
                                    "config": {"path": str(db), "createIfMissing": True}})
    endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"
    calls["db_sqlite_query"] = host.send("db_sqlite_query", {"extensionId": "com.example.dbm", "connId": "c",
                                                             "sql": endless, "params": []})
    # The four network calls wait on the silent peer.
    wait_for(lambda: len(accepted) >= 4, what="the calls connecting")
    took = ended_within(host, how)
    assert took < EXIT_BOUND, f"the host took {took:.1f} s to end"
    for name, call_id in calls.items():
        if host.answered(call_id):
            answer = host.answer(call_id, timeout=0)
            assert answer.get("err") == f"{name} {CLOSING}", answer


@pytest.mark.parametrize("how", ["eof", "sigterm"])
def test_exit_does_not_wait_for_a_system_bus_that_never_answers(start_host, silent_bus, how):
    path, held = silent_bus
    host = start_host(env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={path}"})
    round_trip(host)
    wait_for(lambda: held, what="the host connecting to the bus")
    took = ended_within(host, how)
    assert took < EXIT_BOUND, f"the host took {took:.1f} s to end"
    assert host.proc.returncode in (0, -signal.SIGTERM, 128 + signal.SIGTERM)


def test_scope_registration_storm_leaves_a_working_host(start_host):
    """Registering and unregistering scopes quickly stops each scope task
    while it starts its first wait, from another thread than the one that
    runs it; the host neither crashes nor loses a stop."""
    host = start_host()
    ids = []
    for i in range(50):
        ids.append(host.send("sync_register_personal", {"scopeId": f"personal:{i}"}))
        ids.append(host.send("sync_unregister_workspace", {"workspaceId": f"personal:{i}"}))
    for call_id in ids:
        assert "ok" in host.answer(call_id)
    round_trip(host)
    took = ended_within(host, "eof")
    assert host.proc.returncode == 0
    assert took < EXIT_BOUND


def test_threads_follow_the_work_on_a_large_machine(start_host, silent_peer):
    """64 workers configured: an idle host runs few threads, and 1,000 calls
    waiting on the network at once add few more."""
    address, accepted = silent_peer
    host = start_host(env={"ZOLVET_WORKER_THREADS": "64"})
    round_trip(host)
    assert thread_count(host.proc.pid) < 20
    for _ in range(1000):
        host.send("send_http_request", {"request": {"method": "GET", "url": f"http://{address}/", "headers": {},
                                                    "timeout_ms": 0}})
    wait_for(lambda: len(accepted) >= 1000, timeout=120, what="1,000 calls connecting")
    assert thread_count(host.proc.pid) < 100


def test_a_reader_that_stops_reading_does_not_stop_the_host(tmp_path):
    """Answers wait in the host while nobody reads them: the host goes on
    taking calls, and every answer arrives, whole and once, when the reader
    comes back."""
    from conftest import HOST
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "d"),
               XDG_CONFIG_HOME=str(tmp_path / "c"), XDG_CACHE_HOME=str(tmp_path / "k"))
    proc = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env)
    name = "x" * 100_000  # echoed in the answer: 100 kB a line, far more than a pipe holds
    calls = 200
    lines = b"".join(json.dumps({"id": i, "cmd": name, "args": {}}).encode() + b"\n" for i in range(calls))
    taken = threading.Event()

    def feed():
        proc.stdin.write(lines)
        proc.stdin.flush()
        taken.set()

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    try:
        # A host that stops reading never takes them all; a loaded, sanitized
        # host may need minutes for 20 MB of calls.
        assert taken.wait(600), "the host stopped reading calls while its answers were not read"
        proc.stdin.close()
        seen = set()
        for line in proc.stdout:
            answer = json.loads(line)
            if "id" in answer:
                assert answer["err"] == f"Command {name} not found"
                assert answer["id"] not in seen
                seen.add(answer["id"])
        assert seen == set(range(calls))
        assert proc.wait(30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("how", ["eof", "sigterm", "quit"])
def test_calls_inside_a_client_library_are_answered_at_exit(start_host, silent_peer, how):
    """Connects that wait inside libmariadb, libpq and libgit2, where no
    cancellation reaches, beside one on our own FTP client: every call still
    gets its one answer, and the host ends within moments."""
    from git_fixtures import mirror_path
    address, accepted = silent_peer
    port = int(address.rsplit(":", 1)[1])
    host = start_host()
    db = {"host": "127.0.0.1", "port": port, "user": "u", "password": "p", "database": "d"}
    calls = {
        "db_mysql_connect": host.send("db_mysql_connect", {"extensionId": "com.example.dbm", "connId": "m",
                                                           "config": db}),
        "db_postgres_connect": host.send("db_postgres_connect", {"extensionId": "com.example.dbm", "connId": "p",
                                                                 "config": db}),
        "git_clone": host.send("git_clone", {"repoPath": mirror_path(host), "url": f"http://{address}/r.git"}),
        "ftp_connect": host.send("ftp_connect", {"connId": "f", "protocol": "ftp", "host": "127.0.0.1",
                                                 "port": port, "username": "u", "password": "p"}),
    }
    wait_for(lambda: len(accepted) >= len(calls), what="the calls connecting")
    took = ended_within(host, how)
    assert took < EXIT_BOUND, f"the host took {took:.1f} s to end"
    for name, call_id in calls.items():
        assert host.answered(call_id), f"{name} got no answer"
        assert host.answer(call_id, timeout=0)["err"].endswith("the program is closing"), name
        assert host.answer_counts[call_id] == 1, name


@pytest.mark.parametrize("how", ["eof", "sigterm"])
def test_the_exit_ends_a_purge_that_waits_for_a_busy_database(start_host, how):
    """Another program holds the account database: the purge waits for it on
    its own, and the end of input or SIGTERM still ends the host within
    moments, the purge answered."""
    import sqlite3
    first = start_host()
    first.call("account_data_dir")  # the signed-out database, whole once the host ends: the account's template
    assert first.close() == 0
    db = first.data_dir / "users" / "uA" / "zolvet.db"
    db.parent.mkdir(parents=True)
    db.write_bytes((first.data_dir / "users" / "_local" / "zolvet.db").read_bytes())
    holder = sqlite3.connect(db, timeout=0, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        host = start_host()
        purge = host.send("account_data_purge", {"userId": "uA"})
        fds = f"/proc/{host.proc.pid}/fd"

        def purge_opened():
            for fd in os.listdir(fds):
                try:
                    if os.readlink(os.path.join(fds, fd)).startswith(str(db)):
                        return True
                except OSError:
                    pass  # closed meanwhile
            return False
        # Once the purge has the file open, it waits for the lock.
        wait_for(purge_opened, what="the purge opening the database")
        took = ended_within(host, how)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    # The database's own wait is 10 s: ending before that means the exit did
    # not wait for it (the host's limit is 2 s; the rest is slack for load).
    assert took < 6.0, f"the host took {took:.1f} s to end"
    assert host.answered(purge)
    assert host.answer(purge, timeout=0)["err"] == "account_data_purge task failed: the program is closing"
    assert host.answer_counts[purge] == 1


def test_end_of_input_ends_a_host_whose_reader_is_far_behind(tmp_path):
    """Nobody reads the answers, so the host stops reading calls; closing its
    input still ends it within moments."""
    import fcntl
    import select
    from conftest import HOST
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "d"),
               XDG_CONFIG_HOME=str(tmp_path / "c"), XDG_CACHE_HOME=str(tmp_path / "k"))
    proc = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env)
    try:
        fd = proc.stdin.fileno()
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
        name = "x" * 100_000  # echoed in the answer
        line = memoryview(b"".join(
            json.dumps({"id": i, "cmd": name, "args": {}}).encode() + b"\n" for i in range(900)))
        written = 0
        # Answers as large as the calls: past 60 MB written, a stalled pipe
        # means the host stopped reading because its answers wait (64 MiB).
        while written < len(line):
            try:
                written += os.write(fd, line[written:])
            except BlockingIOError:
                ready = select.select([], [fd], [], 5)[1]
                if not ready and written > 60_000_000:
                    break
        assert written < len(line), "the host read every call without anyone reading its answers"
        proc.stdin.close()
        started = time.monotonic()
        try:
            proc.wait(EXIT_BOUND)
        except subprocess.TimeoutExpired:
            pytest.fail("end of input did not end the host")
        assert time.monotonic() - started < EXIT_BOUND
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("how", ["eof", "sigterm"])
def test_a_plugin_read_that_waits_on_a_file_is_answered_at_exit(start_host, how):
    """A file-system plugin read of a pipe nobody writes: the host still ends
    within moments, and the call has its one answer (a refusal or closing)."""
    host = start_host()
    settings = host.data_dir / "app-settings"
    settings.mkdir(parents=True)
    pipe = settings / "prefs.json"
    os.mkfifo(pipe)
    call = host.send("plugin:fs|read_text_file", {"path": str(pipe)})
    round_trip(host)  # the read is under way or answered
    took = ended_within(host, how)
    assert took < EXIT_BOUND, f"the host took {took:.1f} s to end"
    assert host.answered(call)
    assert host.answer_counts[call] == 1


@pytest.mark.parametrize("how", ["eof", "sigterm"])
def test_more_calls_waiting_on_a_silent_peer_are_answered_once_at_exit(start_host, silent_peer, how):
    """Other clients that wait on a peer that never answers (git's own
    protocol, a WebSocket handshake, SFTP, an HTTP stream without a head, a
    gRPC call): each call has its one answer when the host ends, and the
    host ends within moments."""
    from git_fixtures import mirror_path
    address, accepted = silent_peer
    port = int(address.rsplit(":", 1)[1])
    host = start_host()
    calls = {
        "git_clone": host.send("git_clone", {"repoPath": mirror_path(host), "url": f"git://{address}/r.git"}),
        "ws_connect": host.send("ws_connect", {"id": "w", "url": f"ws://{address}/"}),
        "ftp_connect": host.send("ftp_connect", {"connId": "s", "protocol": "sftp", "host": "127.0.0.1",
                                                 "port": port, "username": "u", "password": "p"}),
        "send_http_request": host.send("send_http_request", {"request": {
            "method": "GET", "url": f"http://{address}/", "headers": {}, "timeout_ms": 0, "stream_id": "h"}}),
        "call_grpc_unary": host.send("call_grpc_unary", {
            "address": address, "service": "demo.Greeter", "method": "SayHello", "requestJson": "{}",
            "metadata": [], "useTls": False, "protoPath": str(PROTOS / "demo.proto")}),
    }
    wait_for(lambda: len(accepted) >= len(calls), what="the calls connecting")
    took = ended_within(host, how)
    assert took < EXIT_BOUND, f"the host took {took:.1f} s to end"
    for name, call_id in calls.items():
        assert host.answered(call_id), f"{name} got no answer"
        assert host.answer_counts[call_id] == 1, name



@pytest.mark.parametrize("output", ["socket", "terminal"])
def test_an_output_reader_that_stalls_never_holds_the_host(tmp_path, output):
    """The host's output is a socket (a parent that spawns it through a
    socket pair gives it one) or a terminal whose reader stops reading: end
    of input still ends the host within moments, and what reached the
    socket is whole lines, in order."""
    import pty
    import tty
    from conftest import HOST
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "d"),
               XDG_CONFIG_HOME=str(tmp_path / "c"), XDG_CACHE_HOME=str(tmp_path / "k"))
    if output == "socket":
        reader, writer = socket.socketpair()
        out_fd = writer.fileno()
    else:
        master, out_fd = pty.openpty()
        tty.setraw(out_fd)
    proc = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=out_fd, stderr=subprocess.DEVNULL, env=env)
    if output == "socket":
        writer.close()
    else:
        os.close(out_fd)
    try:
        name = "x" * 100_000  # echoed in the answer: far more than the socket holds
        calls = b"".join(json.dumps({"id": i, "cmd": name, "args": {}}).encode() + b"\n" for i in range(40))

        def feed():
            try:
                proc.stdin.write(calls)
                proc.stdin.close()
            except OSError:
                pass
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        feeder.join(EXIT_BOUND)
        assert not feeder.is_alive(), "the host stopped reading its input"
        started = time.monotonic()
        try:
            proc.wait(EXIT_BOUND)
        except subprocess.TimeoutExpired:
            pytest.fail("end of input did not end a host whose reader stalls")
        assert time.monotonic() - started < EXIT_BOUND
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if output == "terminal":
        os.close(master)
        return
    got = bytearray()
    reader.settimeout(5)
    while piece := reader.recv(1 << 20):
        got += piece
    reader.close()
    lines = bytes(got).split(b"\n")[:-1]  # a last piece without its line feed was cut by the exit
    assert lines, "nothing reached the reader"
    answers = [json.loads(line) for line in lines]  # whole lines: each one parses
    ids = [a["id"] for a in answers if "id" in a]
    assert ids and ids == list(range(len(ids)))
