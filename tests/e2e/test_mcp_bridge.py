"""zolvet-mcp-bridge against a scripted HTTP peer: its command line, the
request it sends for each line, what it writes for each kind of answer, and
the relay of event streams."""
import functools
import gzip
import json
import queue
import socket
import subprocess
import zlib

import pytest

from mcp_bridge_fixtures import BRIDGE, STREAM_HEAD, Bridge, Hold, ScriptedEndpoint, answer

NOT_RUNNING = "Zolvet is not running, or you are signed out. Open Zolvet and sign in to Zolvet."
CLOSED = "Zolvet closed the notification stream; send subscriptions/listen again"
USAGE = ("zolvet-mcp-bridge [--url http://127.0.0.1:8762/mcp]\n"
         "Reads one JSON-RPC message per line on stdin and forwards it to Zolvet's local MCP endpoint.\n"
         "The access token is read from ZOLVET_MCP_TOKEN and is only ever sent to 127.0.0.1 / localhost.\n")


def error_line(id_, message, code=1001):
    return json.dumps({"jsonrpc": "2.0", "id": id_, "error": {"code": code, "message": message}},
                      separators=(",", ":"), ensure_ascii=False)


def refusal(url):
    return (f"zolvet-mcp-bridge: refusing --url {url}: only http://127.0.0.1 and http://localhost are allowed. "
            "The access token is never sent anywhere else.\n")


@pytest.fixture
def endpoint():
    """A peer whose answers the test sets per request body's method."""
    script = {}

    def respond(request):
        message = json.loads(request.body) if request.body else {}
        method = message.get("method") if isinstance(message, dict) else None
        handler = script.get(method) or script.get("*")
        return handler(request, message) if handler else answer(202)

    peer = ScriptedEndpoint(respond)
    peer.script = script
    yield peer
    peer.close()


def sync(bridge, endpoint):
    """Sends a ping answered with a body and waits for that line: every line
    written before it has been written by then."""
    endpoint.script["sync"] = lambda request, message: answer(200, b'{"synced":true}')
    bridge.send('{"jsonrpc":"2.0","id":"sync","method":"sync"}\n')
    assert bridge.line() == '{"synced":true}'


@pytest.mark.parametrize("args, code, stderr", [
    (["-h"], 0, USAGE),
    (["--url", "http://user@localhost:8762/mcp", "-h"], 0, USAGE),
    (["--url", "http://localhost:1/mcp", "--help", "--url"], 0, USAGE),
    (["--url", "-h"], 2, refusal("-h")),
    (["--url", "http://user@localhost:8762/mcp"], 2, refusal("http://user@localhost:8762/mcp")),
    (["--url", "http://localhost:87a2/mcp"], 2, refusal("http://localhost:87a2/mcp")),
    (["--url", "http://127.0.0.1:/mcp"], 2, refusal("http://127.0.0.1:/mcp")),
    (["--url", "https://127.0.0.1:8762/mcp"], 2, refusal("https://127.0.0.1:8762/mcp")),
    (["--url", "http://[::1]:8762/mcp"], 2, refusal("http://[::1]:8762/mcp")),
    (["--url", "http://localhost:1/a", "--url", "http://evil:1/b"], 2, refusal("http://evil:1/b")),
])
def test_command_line(args, code, stderr):
    bridge = Bridge(args)
    got, lines, err = bridge.finish()
    assert (got, lines, err) == (code, [], stderr)


def test_requests_carry_the_mcp_headers_and_the_trimmed_text(endpoint):
    endpoint.script["*"] = lambda request, message: answer(202, content_type=None)
    bridge = Bridge(["--url", endpoint.url], env={"ZOLVET_MCP_TOKEN": "tok-1"})
    init = '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Agent\\u0001One"}}}'
    bridge.send(f" \t{init}\u00a0\r\n")
    first = endpoint.next_request()
    assert first.method == "POST" and first.path == "/mcp"
    assert first.body == init.encode()  # the text as read, trimmed, not written again
    assert first.header("Content-Type") == "application/json"
    assert first.header("Accept") == "application/json, text/event-stream"
    assert first.has_header("MCP-Protocol-Version") and first.header("MCP-Protocol-Version") == ""
    assert first.header("Mcp-Method") == "initialize"
    assert first.header("Authorization") == "Bearer tok-1"
    # The name with a control character travels encoded; the suffix stays plain.
    assert first.header("User-Agent") == "=?base64?QWdlbnQBT25l?= (via zolvet-mcp-bridge)"
    assert not first.has_header("Mcp-Name") and not first.has_header("Expect")
    assert "gzip" in first.header("Accept-Encoding") and "br" in first.header("Accept-Encoding")

    call = ('{ "jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "n\u00e9", '
            '"_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28"}} }')
    bridge.send(call + "\n")
    second = endpoint.next_request()
    assert second.body == call.encode()
    assert second.header("MCP-Protocol-Version") == "2026-07-28"
    assert second.header("Mcp-Name") == "=?base64?bsOp?="
    assert second.header("User-Agent") == "=?base64?QWdlbnQBT25l?= (via zolvet-mcp-bridge)"

    # Blank lines send nothing; an array or a plain value goes out as it is.
    bridge.send("   \n\n[1, {\"method\": \"ping\"}]\n42\n")
    assert endpoint.next_request().body == b'[1, {"method": "ping"}]'
    plain = endpoint.next_request()
    assert plain.body == b"42" and plain.header("Mcp-Method") == "" and plain.has_header("Mcp-Method")
    assert plain.header("User-Agent") == "=?base64?QWdlbnQBT25l?= (via zolvet-mcp-bridge)"
    code, lines, _ = bridge.finish()
    assert (code, lines) == (0, [])
    with pytest.raises(queue.Empty):
        endpoint.next_request(timeout=0.2)


ROUTES = [
    # (answer pieces, message id, expected line or None)
    (answer(202, content_type=None), 5, None),
    (answer(200, b""), None, None),
    (answer(200, b""), 7, error_line(7, "HTTP 200: Zolvet refused the request")),
    (answer(401, b"", content_type=None), 7,
     error_line(7, "HTTP 401: the MCP token was rejected (regenerate it in Zolvet \u2192 Settings \u2192 MCP)")),
    (answer(404, b"", content_type=None), "a", error_line("a", "HTTP 404: Zolvet refused the request")),
    (answer(400, b'{"jsonrpc":"2.0","id":7,"error":{"code":-32700,"message":"Parse error"}}'), 7,
     '{"jsonrpc":"2.0","id":7,"error":{"code":-32700,"message":"Parse error"}}'),
    (answer(200, b'{"a":\r\n1}\r\n'), 7, '{"a":  1}  '),
    (answer(200, gzip.compress(b'{"zipped":true}'), extra=["Content-Encoding: gzip"]), 7, '{"zipped":true}'),
    (answer(200, b'{"t":"caf\xe9"}', content_type="application/json; charset=iso-8859-1"), 7, '{"t":"caf\u00e9"}'),
    # The body is cut short: a request hears so, a notification does not.
    ([b"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"partial\"", None], 7,
     error_line(7, "Zolvet did not finish answering")),
    ([b"HTTP/1.1 500 X\r\nContent-Length: 50\r\n\r\n{", None], None, None),
    # No answer at all.
    ([None], 9, error_line(9, NOT_RUNNING)),
]


def test_each_kind_of_answer_gives_at_most_one_line(endpoint):
    bridge = Bridge(["--url", endpoint.url])
    for pieces, id_, expected in ROUTES:
        endpoint.script["m"] = lambda request, message, pieces=pieces: pieces
        message = {"jsonrpc": "2.0", "method": "m"}
        if id_ is not None:
            message["id"] = id_
        bridge.send(json.dumps(message) + "\n")
        if expected is not None:
            assert bridge.line() == expected, pieces
        sync(bridge, endpoint)
    assert bridge.finish()[:2] == (0, [])


def test_a_line_that_is_not_json_is_answered_locally(endpoint):
    bridge = Bridge(["--url", endpoint.url])
    bridge.send("{not json\n")
    assert bridge.line() == error_line(None, "Parse error", code=-32700)
    sync(bridge, endpoint)
    # Input that is not UTF-8 ends the loop: the later line is never sent.
    bridge.send(b"\xff\xfe\n" + b'{"id":1,"method":"m"}\n')
    assert bridge.finish()[:2] == (0, [])
    endpoint.next_request()  # the sync
    with pytest.raises(queue.Empty):
        endpoint.next_request(timeout=0.2)


def test_without_an_endpoint_every_message_hears_not_running():
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
    bridge = Bridge(["--url", f"http://127.0.0.1:{port}/mcp"])
    bridge.send('{"jsonrpc":"2.0","method":"notifications/initialized"}\n{"jsonrpc":"2.0","id":5,"method":"ping"}\n')
    assert bridge.line() == error_line(None, NOT_RUNNING)
    assert bridge.line() == error_line(5, NOT_RUNNING)
    # A port the HTTP client cannot use fails the same way.
    bridge2 = Bridge(["--url", "http://127.0.0.1:99999/mcp"])
    bridge2.send('{"id":1,"method":"ping"}\n')
    assert bridge2.line() == error_line(1, NOT_RUNNING)
    assert bridge.finish()[0] == 0 and bridge2.finish()[0] == 0


def test_a_token_with_a_line_break_is_never_sent(endpoint):
    bridge = Bridge(["--url", endpoint.url], env={"ZOLVET_MCP_TOKEN": "tok\r\nX-Injected: 1"})
    bridge.send('{"id":1,"method":"ping"}\n')
    assert bridge.line() == error_line(1, NOT_RUNNING)
    assert bridge.finish()[:2] == (0, [])
    with pytest.raises(queue.Empty):
        endpoint.next_request(timeout=0.2)


def events(*messages):
    return [f"data: {json.dumps(m, separators=(',', ':'))}\n\n".encode() for m in messages]


ACK = {"jsonrpc": "2.0", "method": "notifications/subscriptions/acknowledged",
       "params": {"_meta": {"io.modelcontextprotocol/subscriptionId": 3}, "notifications": {"toolsListChanged": True}}}
CHANGED = {"jsonrpc": "2.0", "method": "notifications/tools/list_changed",
           "params": {"_meta": {"io.modelcontextprotocol/subscriptionId": 3}}}


def compact(message):
    return json.dumps(message, separators=(",", ":"))


def test_a_listen_stream_is_relayed_while_other_messages_go_on(endpoint):
    release = Hold()
    # The stream is written in awkward pieces: an event split inside its
    # JSON, a CR LF split between two writes, a comment, other fields.
    endpoint.script["subscriptions/listen"] = lambda request, message: [
        STREAM_HEAD, *events(ACK), b"event: message\nid: 9\ndata: {\"jsonrpc\":\"2.0\",", b"\"method\":\"x\"}\r",
        b"\n\r\n:\r\n", release, *events(CHANGED), None]
    endpoint.script["ping"] = lambda request, message: answer(200, b'{"jsonrpc":"2.0","id":4,"result":{}}')
    bridge = Bridge(["--url", endpoint.url])
    bridge.send('{"jsonrpc":"2.0","id":3,"method":"subscriptions/listen","params":{"notifications":'
                '{"toolsListChanged":true}}}\n')
    listen = endpoint.next_request()
    assert not listen.has_header("Accept-Encoding")  # the stream client decodes nothing
    assert bridge.line() == compact(ACK)
    assert bridge.line() == '{"jsonrpc":"2.0","method":"x"}'
    bridge.send('{"jsonrpc":"2.0","id":4,"method":"ping"}\n')  # answered while the stream stays open
    assert bridge.line() == '{"jsonrpc":"2.0","id":4,"result":{}}'
    release.event.set()
    assert bridge.line() == compact(CHANGED)
    assert bridge.line() == error_line(3, CLOSED)
    assert bridge.finish()[:2] == (0, [])


@pytest.mark.parametrize("final_id, closing", [(3, False), ("3", True), (3.0, True)])
def test_a_stream_that_ends_with_its_answer_ends_quietly(endpoint, final_id, closing):
    final = {"jsonrpc": "2.0", "id": final_id, "result": {"resultType": "complete"}}
    endpoint.script["subscriptions/listen"] = lambda request, message: [
        STREAM_HEAD, *events(ACK), *events(final), None]
    bridge = Bridge(["--url", endpoint.url])
    bridge.send('{"jsonrpc":"2.0","id":3,"method":"subscriptions/listen"}\n')
    assert bridge.line() == compact(ACK)
    assert bridge.line() == compact(final)
    if closing:
        assert bridge.line() == error_line(3, CLOSED)
    sync(bridge, endpoint)
    assert bridge.finish()[:2] == (0, [])


def test_an_event_stream_answering_a_notification_never_writes_the_closing_error(endpoint):
    endpoint.script["notifications/x"] = lambda request, message: [
        b"HTTP/1.1 200 OK\r\nContent-Type: TEXT/EVENT-STREAM; charset=utf-8\r\nConnection: close\r\n\r\n",
        b"data: hello\ndata: world\n\n", None]
    bridge = Bridge(["--url", endpoint.url])
    bridge.send('{"jsonrpc":"2.0","method":"notifications/x"}\n')
    assert bridge.line() == "hello world"
    sync(bridge, endpoint)
    assert bridge.finish()[:2] == (0, [])


def test_end_of_input_ends_the_bridge_without_waiting_for_an_open_stream(endpoint):
    held = Hold()
    endpoint.script["subscriptions/listen"] = lambda request, message: [STREAM_HEAD, *events(ACK), held, None]
    bridge = Bridge(["--url", endpoint.url])
    bridge.send('{"jsonrpc":"2.0","id":3,"method":"subscriptions/listen"}\n')
    assert bridge.line() == compact(ACK)
    code, rest, _ = bridge.finish()
    held.event.set()
    assert (code, rest) == (0, [])


def test_an_output_nobody_reads_any_more_ends_the_bridge(endpoint):
    endpoint.script["*"] = lambda request, message: answer(200, b'{"ok":1}')
    bridge = subprocess.Popen([BRIDGE, "--url", endpoint.url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    bridge.stdin.write(b'{"id":1,"method":"ping"}\n')
    bridge.stdin.flush()
    assert bridge.stdout.readline() == b'{"ok":1}\n'
    bridge.stdout.close()
    # The next answer cannot be written: the loop ends although input stays open.
    bridge.stdin.write(b'{"id":2,"method":"ping"}\n')
    bridge.stdin.flush()
    assert bridge.wait(timeout=60) == 0
    bridge.stdin.close()


def test_the_host_header_is_the_urls_authority_in_lower_case(endpoint):
    # The endpoint compares Host byte for byte with its lower-case forms; the
    # URL itself is accepted in any case and used as it is.
    bridge = Bridge(["--url", f"http://LocalHost:{endpoint.port}/mcp"])
    bridge.send('{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    request = endpoint.next_request()
    assert request.path == "/mcp"
    assert [value for name, value in request.headers if name.lower() == "host"] == [f"localhost:{endpoint.port}"]
    assert bridge.finish()[:2] == (0, [])


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


@functools.cache
def bomb():
    """About 500 KiB of gzip that decode to 512 MiB."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # the gzip framing
    zeros = b"\0" * (1 << 20)
    return b"".join(packer.compress(zeros) for _ in range(512)) + packer.flush()


def chunked(data):
    return b"".join(b"%x\r\n%s\r\n" % (len(data[i:i + 65536]), data[i:i + 65536])
                    for i in range(0, len(data), 65536)) + b"0\r\n\r\n"


BOMBS = {
    "length": lambda: answer(200, bomb(), extra=["Content-Encoding: gzip"]),
    "chunked": lambda: [b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                        b"Transfer-Encoding: chunked\r\n\r\n" + chunked(bomb())],
    "until-close": lambda: [b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                            b"Connection: close\r\n\r\n" + bomb(), None],
}


@pytest.mark.parametrize("framing", list(BOMBS))
def test_an_answer_that_decodes_past_the_bound_is_not_kept(endpoint, framing):
    pieces = BOMBS[framing]()
    endpoint.script["m"] = lambda request, message: pieces
    bridge = Bridge(["--url", endpoint.url])
    bridge.send('{"jsonrpc":"2.0","id":7,"method":"m"}\n')
    assert bridge.line(timeout=120) == error_line(7, "Zolvet did not finish answering")
    # It stopped near the bound (64 MiB) instead of holding the whole answer
    # and copies of it (1.5 GiB and more); the slack covers the sanitizer's
    # own memory, which keeps freed blocks for a while.
    assert peak_rss_mib(bridge.proc.pid) < 640
    sync(bridge, endpoint)  # and goes on with the next message
    assert bridge.finish()[:2] == (0, [])
