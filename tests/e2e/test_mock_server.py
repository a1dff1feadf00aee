"""The mock HTTP server through zolvet-host, requested with real clients on
127.0.0.1 (http.client, raw sockets, curl, wrk)."""
import http.client
import json
import shutil
import socket
import subprocess
import time

import pytest

from mock_fixtures import (COMMON_HEADERS, NOT_MOCK, dataset, example, mock, port_is_free,  # noqa: F401
                           route, wait_until)

STATUS_KEYS = ["running", "port", "baseUrl", "routeCount"]


def test_start_status_stop_and_reload(host, mock):
    status = mock.start(dataset(route("c", "GET", "/a", example("e", "one")), route("c", "GET", "/empty")),
                        preferredPort=0)
    assert list(status) == STATUS_KEYS
    assert status["running"] and status["port"] > 0 and status["routeCount"] == 2
    assert status["baseUrl"] == f"http://127.0.0.1:{status['port']}"
    assert mock.body("/mock/c/a") == b"one"

    # A start while running keeps the port, ignores preferredPort and serves its dataset.
    again = mock.start(dataset(route("c", "GET", "/a", example("e", "two"))), preferredPort=1)
    assert (again["port"], again["routeCount"]) == (status["port"], 1)
    assert mock.body("/mock/c/a") == b"two"

    assert host.call("mock_stop") is None
    assert host.call("mock_stop") is None
    assert host.call("mock_status") == {"running": False, "port": None, "baseUrl": None, "routeCount": 1}
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", status["port"]), 2).close()

    reloaded = mock.reload(dataset(route("c", "GET", "/x"), route("c", "GET", "/y"), route("c", "GET", "/z")))
    assert (reloaded["running"], reloaded["routeCount"]) == (False, 3)
    mock.start(dataset(route("c", "GET", "/a", example("e", "own"))), preferredPort=0)
    assert mock.body("/mock/c/a") == b"own"
    assert mock.reload(dataset())["routeCount"] == 0
    assert mock.request("GET", "/mock/c/a")[0] == 404


def test_a_taken_preferred_port_gives_the_next_free_one(host, mock):
    """The port is one the system chose free, so tests running beside this
    one never meet on it (the default preferred port is a fixed number)."""
    with socket.socket() as taken:
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        first = taken.getsockname()[1]
        status = mock.start(dataset(), preferredPort=first)
        # The next free one above it: another process may take one between.
        assert first < status["port"] <= first + 20
        assert status["baseUrl"] == f"http://127.0.0.1:{status['port']}"
    host.call("mock_stop")


def test_refused_arguments_change_nothing(host, mock):
    mock.start(dataset(route("c", "GET", "/a", example("e", "kept"))), preferredPort=0)
    prefix = "invalid args `dataset` for command `mock_start`: "
    assert host.error_of("mock_start", {}) == \
        "invalid args `dataset` for command `mock_start`: command mock_start missing required key dataset"
    assert host.error_of("mock_start", {"dataset": {"routes": [{"method": "GET"}]}}) == \
        prefix + "missing field `collectionId`"
    assert host.error_of("mock_reload", {"dataset": {"routes": [route("c", "GET", "/", {"id": "e", "status": 70000})]}}) \
        == "invalid args `dataset` for command `mock_reload`: invalid value: integer `70000`, expected u16"
    for bad in [70000, -1, "8780", 1.5]:
        err = host.error_of("mock_start", {"dataset": dataset(), "preferredPort": bad})
        assert err.startswith("invalid args `preferredPort` for command `mock_start`: "), err
    assert host.call("mock_status")["routeCount"] == 1
    assert mock.body("/mock/c/a") == b"kept"


def test_urls_and_routes(mock):
    mock.start(dataset(
        route("c1", "GET", "/users", example("e", "users")),
        route("c1", "GET", "users/", example("e", "shadowed")),
        route("c1", "get", "", example("e", "root")),
        route("c1", "HEAD", "/users", example("e", "head", headers=[{"key": "X-Route", "value": "head"}])),
        route("c1", "GET", "/a b", example("e", "blank")),
        route("c1", "Patch", "/p", example("e", "patched")),
    ), preferredPort=0)
    cases = [
        ("/mock/c1/users", b"users"), ("/mock/c1/users/", b"users"), ("/mock/c1/users?page=2", b"users"),
        ("/mock/c1", b"root"), ("/mock/c1/", b"root"),
        ("/mock", NOT_MOCK), ("/mock/", NOT_MOCK), ("/mock//users", NOT_MOCK), ("/mocks/a/b", NOT_MOCK),
        ("/mock/c1/Users", b'{"error":"No mock route for GET /Users"}'),
        ("/mock/c1/a%20b", b'{"error":"No mock route for GET /a%20b"}'),
    ]
    for target, body in cases:
        assert mock.body(target) == body, target
    assert mock.request("GET", "/mock")[0] == 404
    assert mock.body("/mock/c1/p", method="PATCH") == b"patched"
    # Dot segments reach the server as sent and are not resolved.
    assert b"No mock route for GET /users/../users" in mock.curl("--path-as-is", mock.url("/mock/c1/users/../users"))
    # HEAD matches HEAD routes, not GET ones, and carries no body.
    head = mock.curl("-I", mock.url("/mock/c1/users"))
    assert b"X-Route: head" in head and head.endswith(b"\r\n\r\n")
    assert b"Content-Length: 4\r\n" in head
    # A method in other letter case is matched.
    assert mock.raw(b"patch /mock/c1/p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").endswith(b"patched")
    # A target that is not a path.
    assert mock.curl("--request-target", "*", mock.url("/")).endswith(NOT_MOCK)


def test_preflight_on_any_url(mock):
    mock.start(dataset(), preferredPort=0)
    for target in ["/anything", "/mock/c/x"]:
        status, headers, body = mock.request("OPTIONS", target)
        assert (status, headers, body) == (204, COMMON_HEADERS, b"")
    out = mock.curl("-X", "OPTIONS", mock.url("/elsewhere"))
    assert out.startswith(b"HTTP/1.1 204 No Content\r\n") and b"Content-Length" not in out


def test_example_choice(mock):
    mock.start(dataset(route(
        "c", "GET", "/q",
        example("plain", "plain", matchHeaders=[{"key": "x-never", "value": "1"}]),
        example("query", "query", matchQuery=[{"key": "page", "value": "2"}]),
        example("header", "header", matchHeaders=[{"key": "x-mode", "value": "a"}]),
        example("two-headers", "two-headers",
                matchHeaders=[{"key": "x-mode", "value": "a"}, {"key": "x-other", "value": "b"}]),
        example("plus", "plus", matchQuery=[{"key": "v", "value": "a+b"}]),
    ), route("c", "GET", "/tie", example("a", "a"), example("b", "b"))), preferredPort=0)
    cases = [
        ("/mock/c/q?page=2", {}, {b"query"}),
        ("/mock/c/q?page=%32", {}, {b"query"}),
        ("/mock/c/q?Page=2", {}, {b"plain"}),
        ("/mock/c/q?page=02", {}, {b"plain"}),
        ("/mock/c/q?v=a+b", {}, {b"plus"}),
        ("/mock/c/q?v=a%20b", {}, {b"plain"}),
        ("/mock/c/q", {"X-Mode": "a"}, {b"header"}),
        ("/mock/c/q", {"X-Mode": "A"}, {b"plain"}),
        ("/mock/c/q?page=2", {"X-Mode": "a"}, {b"query"}),
        ("/mock/c/q?page=2", {"X-Mode": "a", "X-Other": "b"}, {b"query", b"two-headers"}),
    ]
    for target, headers, expected in cases:
        seen = {mock.body(target, headers=headers) for _ in range(40 if len(expected) > 1 else 1)}
        assert seen == expected, (target, headers, seen)
    seen = [mock.body("/mock/c/tie") for _ in range(60)]
    assert set(seen) == {b"a", b"b"}


def test_answer_headers_and_fixed_bodies(mock):
    mock.start(dataset(
        route("c", "GET", "/h", example("e", "hi", status=201, contentType="text/plain", headers=[
            {"key": "Content-Type", "value": "dropped"}, {"key": "X-Dup", "value": "1"},
            {"key": "Cache-Control", "value": "max-age=5"}, {"key": "X-Dup", "value": "2"},
            {"key": "Bad Name", "value": "x"}, {"key": "X-Utf", "value": "\u00e9"}, {"key": "X-Ctl", "value": "a\rb"},
            {"key": "Content-Length", "value": "1"}, {"key": "Transfer-Encoding", "value": "chunked"},
            {"key": "Connection", "value": "close"}, {"key": "Server", "value": "mine"},
            {"key": "X-Off", "value": "kept", "enabled": False}])),
        route("c", "GET", "/none"),
        route("c", "GET", "/off", example("e", "x", enabled=False)),
        route("c", "GET", "/noschema", example("e", status=201, sourceType="schema")),
    ), preferredPort=0)
    status, headers, body = mock.request("GET", "/mock/c/h")
    assert (status, body) == (201, b"hi")
    assert headers == [("Content-Type", "text/plain"), ("X-Dup", "1"), ("Cache-Control", "max-age=5"), ("X-Dup", "2"),
                       ("Server", "mine"), ("X-Off", "kept"), *COMMON_HEADERS, ("Content-Length", "2")]
    fixed = [
        ("/mock/c/none", 200, b'{"mock":true,"message":"No example defined for this route"}'),
        ("/mock/c/off", 200, b'{"mock":true,"message":"No enabled example for this route"}'),
        ("/mock/c/noschema", 201, b'{"error":"No schema selected for this mock example"}'),
        ("/mock/c/x", 404, b'{"error":"No mock route for GET /x"}'),
        ("/elsewhere", 404, NOT_MOCK),
    ]
    for target, code, expected in fixed:
        status, headers, body = mock.request("GET", target)
        assert (status, body) == (code, expected), target
        assert headers == [("Content-Type", "application/json"), *COMMON_HEADERS,
                           ("Content-Length", str(len(expected)))]


def test_no_route_body_is_valid_json_for_any_path(mock):
    mock.start(dataset(), preferredPort=0)
    for path, shown in [('/x"y', '/x"y'), ("/a\\b", "/a\\b"), ('/x","injected":"1', '/x","injected":"1'),
                        ("/\xff", "/\ufffd")]:
        reply = mock.raw(f"GET /mock/c{path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode("latin-1"))
        body = json.loads(reply.split(b"\r\n\r\n", 1)[1])
        assert body == {"error": f"No mock route for GET {shown}"}, path


def test_keep_alive_with_request_bodies(mock):
    mock.start(dataset(route("c", "POST", "/p", example("e", "posted")), route("c", "GET", "/g", example("e", "got"))),
               preferredPort=0)
    conn = http.client.HTTPConnection("127.0.0.1", mock.port, timeout=10)
    for i in range(3):
        conn.request("POST", "/mock/c/p", body=b"x" * (200_000 * i + 1), headers={"Content-Type": "text/plain"})
        r = conn.getresponse()
        assert r.read() == b"posted"
        conn.request("GET", "/mock/c/g")
        assert conn.getresponse().read() == b"got"
    conn.close()
    # Chunked bodies and pipelined requests keep their framing too.
    reply = mock.raw(b"POST /mock/c/p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"3\r\nabc\r\n0\r\n\r\n"
                     b"GET /mock/c/g HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert reply.count(b"HTTP/1.1 200 OK") == 2 and reply.endswith(b"got")
    assert b"posted" in reply and b"Connection: close" in reply


def test_http_1_0_and_bad_requests(mock):
    mock.start(dataset(route("c", "GET", "/g", example("e", "got"))), preferredPort=0)
    reply = mock.raw(b"GET /mock/c/g HTTP/1.0\r\n\r\n")
    assert reply.startswith(b"HTTP/1.0 200 OK\r\n") and reply.endswith(b"\r\n\r\ngot")
    assert mock.raw(b"NOT A REQUEST\r\n\r\n").startswith(b"HTTP/1.1 400 Bad Request\r\n")


def test_schema_bodies_over_http(mock):
    schemas = [
        {"id": "user", "nodes": [{"name": "id", "type": "integer"}, {"name": "email"},
                                 {"name": "friends", "type": "array", "minItems": 4000000000,
                                  "children": [{"type": "array", "minItems": 4000000000,
                                                "children": [{"type": "integer", "value": "1"}]}]}]},
        {"id": "big", "nodes": [{"name": "n", "type": "array", "minItems": 4000000000, "maxItems": 4294967295,
                                 "children": [{"type": "integer", "value": "7"}]}]},
    ]
    mock.start(dataset(route("c", "GET", "/u", example("e", sourceType="schema", schemaId="user", status=202)),
                       route("c", "GET", "/big", example("e", sourceType="schema", schemaId="big")),
                       route("c", "GET", "/missing", example("e", sourceType="schema", schemaId='no"pe')),
                       schemas=schemas), preferredPort=0)
    status, headers, body = mock.request("GET", "/mock/c/u")
    doc = json.loads(body)
    assert status == 202 and list(doc) == ["id", "email", "friends"]
    # A thousand elements at most per array; the document's budget stops the outer one early.
    sizes = [len(inner) for inner in doc["friends"]]
    assert 0 < len(sizes) < 1000 and sizes[0] == 1000 and max(sizes) == 1000 and sum(sizes) <= 100_000
    assert json.loads(mock.body("/mock/c/big")) == {"n": [7] * 1000}
    assert json.loads(mock.body("/mock/c/missing")) == {"error": 'Schema not found: no"pe'}


@pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is not installed")
def test_stop_under_load(host, mock):
    mock.start(dataset(route("c", "GET", "/", example("e", '{"ok":true}'))), preferredPort=0)
    load = subprocess.Popen(["wrk", "-t2", "-c100", "-d30s", mock.url("/mock/c/")],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: mock.request("GET", "/mock/c/")[0] == 200, what="mock answering under load")
        started = time.monotonic()
        assert host.call("mock_stop", timeout=10) is None
        elapsed = time.monotonic() - started
        print(f"mock_stop under wrk -c100: {elapsed * 1000:.1f} ms")
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", mock.port), 2).close()
        assert host.call("mock_status")["running"] is False
    finally:
        load.terminate()
        load.wait(10)


def test_header_values_are_compared_as_bytes(mock):
    mock.start(dataset(route("c", "GET", "/h", example("plain", "plain"),
                             example("utf", "utf", matchHeaders=[{"key": "x-name", "value": "\u00e9"}]))),
               preferredPort=0)
    cases = [(b"X-Name: \xc3\xa9", b"utf"), (b"x-name:   \xc3\xa9  ", b"utf"), (b"X-Name: \xe9", b"plain"),
             (b"X-Name: \xc3\x89", b"plain")]
    for header, body in cases:
        reply = mock.raw(b"GET /mock/c/h HTTP/1.1\r\nHost: x\r\n" + header + b"\r\nConnection: close\r\n\r\n")
        assert reply.split(b"\r\n\r\n", 1)[1] == body, header


def test_a_client_that_expects_100_continue_is_told_to_go_on(mock):
    mock.start(dataset(route("c", "PUT", "/p", example("e", "stored"))), preferredPort=0)
    with socket.create_connection(("127.0.0.1", mock.port), 10) as s:
        s.sendall(b"PUT /mock/c/p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
        assert s.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(b"hello")
        reply = b""
        while not reply.endswith(b"stored"):
            chunk = s.recv(65536)
            assert chunk, reply
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 200 OK\r\n")
