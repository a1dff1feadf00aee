"""gRPC calls through zolvet-host against the Python server (descriptors
from .proto files) and the C++ server (descriptors by reflection)."""
import json
import os
import socket
import time

from conftest import TSAN_HOST, TSAN_SLOWDOWN
from http_fixtures import Certs

from grpc_fixtures import (PROTOS, grpc_certs, py_server, reflection_peer, reflection_server,  # noqa: F401
                           silent_listener, stubs, tls_server, resets_first_connection)

DEMO = str(PROTOS / "demo.proto")
PLAIN = str(PROTOS / "plain.proto")


def call_args(server, service="demo.Greeter", method="SayHello", request="{}", metadata=(), proto=DEMO, tls=False):
    args = {"address": server if isinstance(server, str) else server.address, "service": service,
            "method": method, "requestJson": request, "metadata": [list(p) for p in metadata], "useTls": tls}
    if proto is not ...:
        args["protoPath"] = proto
    return args


def unary(host, *a, **k):
    return host.call("call_grpc_unary", call_args(*a, **k), timeout=90)


def unary_error(host, *a, **k):
    return host.error_of("call_grpc_unary", call_args(*a, **k), timeout=90)


def test_unary_call_answers_message_trailers_status_and_duration(host, py_server):
    result = unary(host, py_server, request='{"name":"Ann","count":"41","mood":"HAPPY"}',
                   metadata=[("X-Trace", "1"), ("x-trace", "2"), ("Note", "n 1")])
    assert list(result) == ["message_json", "trailers", "grpc_status", "duration_ms"]
    assert json.loads(result["message_json"]) == {
        "message": "Hello Ann", "count": "42", "mood": "HAPPY", "metadata": ["note=n 1", "x-trace=2"]}
    trailers = result["trailers"]
    assert trailers["x-custom"] == "trailer"       # the trailer wins over the header of the same name
    assert trailers["x-header-only"] == "h"
    assert trailers["grpc-status"] == "0"
    assert "token-bin" not in trailers
    assert result["grpc_status"] == 0
    assert isinstance(result["duration_ms"], int) and result["duration_ms"] >= 0


def test_unary_call_failures(host, py_server):
    cases = [
        (dict(method="Fail"), "gRPC NOT_FOUND (5): no such user"),
        (dict(service="Greeter"), "Service 'Greeter' not found in the service definition"),
        (dict(service="demo.greeter"), "Service 'demo.greeter' not found in the service definition"),
        (dict(method="sayHello"), "Method 'sayHello' not found in service 'demo.Greeter'"),
        (dict(request='{"nope":1}'), "unrecognized field name 'nope' at line 1 column 7"),
        (dict(request=""), "EOF while parsing a value at line 1 column 0"),
        (dict(metadata=[("token-bin", "x")]), "Invalid metadata key 'token-bin': invalid gRPC metadata key name"),
        (dict(metadata=[("k", "a\nb")]), "Invalid metadata value for 'k': failed to parse metadata value"),
        # A server-streaming method that sends nothing: OK without a message.
        (dict(method="Stream", request='{"mode":"none"}'), "gRPC INTERNAL (13): Missing response message."),
    ]
    for fields, error in cases:
        assert unary_error(host, py_server, **fields) == error, fields


def test_unary_argument_errors(host, py_server):
    args = call_args(py_server)
    del args["metadata"]
    assert host.error_of("call_grpc_unary", args) == (
        "invalid args `metadata` for command `call_grpc_unary`: command call_grpc_unary missing required key metadata")
    args = call_args(py_server, metadata=[("only-key",)])
    assert host.error_of("call_grpc_unary", args).startswith("invalid args `metadata` for command `call_grpc_unary`: ")
    args = call_args(py_server)
    args["useTls"] = "false"
    assert host.error_of("call_grpc_unary", args).startswith("invalid args `useTls` for command `call_grpc_unary`: ")


def test_unary_first_message_of_a_stream_and_service_without_package(host, py_server):
    result = unary(host, py_server, method="Stream", request='{"count":3}')
    assert json.loads(result["message_json"]) == {"message": "m0"}
    result = unary(host, py_server, service="Plain", method="Twice", request='{"text":"ab"}', proto=PLAIN)
    assert result["message_json"] == '{"text":"abab"}'


def test_unary_connection_failures(host, silent_listener):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed_port = s.getsockname()[1]
    assert unary_error(host, f"127.0.0.1:{closed_port}") == "transport error"
    assert unary_error(host, "http://bad host:1") == "invalid URI"
    assert unary_error(host, silent_listener) == "Connecting to the gRPC server timed out after 10 s"


def test_a_connection_that_fails_once_is_tried_again(host, resets_first_connection):
    result = unary(host, resets_first_connection, request='{"name":"again"}')
    assert result["grpc_status"] == 0


def thread_count(host):
    return len(os.listdir(f"/proc/{host.proc.pid}/task"))


# gRPC's own pools: its default executor (name resolution) grows with the
# load of the machine up to twice the cores, whatever the calls do.
GRPC_POOLS = ("default-executo", "event_engine", "grpc_global_tim")


def threads_of_our_own(host):
    count = 0
    for task in os.listdir(f"/proc/{host.proc.pid}/task"):
        try:
            name = open(f"/proc/{host.proc.pid}/task/{task}/comm").read().strip()
        except OSError:
            continue
        count += name not in GRPC_POOLS
    return count


def test_calls_to_a_silent_server_hold_no_thread(host, silent_listener):
    host.call("workspace_db_set_pref", {"workspaceId": "w", "key": "k", "value": "v"})

    def hundred_calls():
        return ([host.send("call_grpc_unary", call_args(silent_listener)) for _ in range(70)] +
                [host.send("reflect_grpc_server", {"address": silent_listener, "useTls": False}) for _ in range(30)])
    ids = hundred_calls()
    # While they wait for the server's handshake, an unrelated call that
    # needs a blocking thread answers: before any of them has timed out.
    assert host.call("workspace_db_get_pref", {"workspaceId": "w", "key": "k"}, timeout=10) == "v"
    assert not any(host.answered(call_id) for call_id in ids), "the preference waited for the gRPC calls"
    # Waiting calls cost no thread each: a second hundred adds few threads
    # of ours, nowhere near one per call (gRPC's own pools grow to their
    # bounds, counted apart).
    before = threads_of_our_own(host)
    ids += hundred_calls()
    assert host.call("workspace_db_get_pref", {"workspaceId": "w", "key": "k"}, timeout=10) == "v"
    assert threads_of_our_own(host) - before < 25, (before, threads_of_our_own(host), thread_count(host))
    errors = {host.answer(call_id, timeout=60).get("err") for call_id in ids}
    assert errors == {"Connecting to the gRPC server timed out after 10 s"}


def test_unary_proto_path_errors(host, py_server, tmp_path):
    assert unary_error(host, py_server, proto=str(tmp_path / "missing.proto")).startswith(
        "Failed to compile .proto file: missing.proto")
    own = host.data_dir / "x.proto"
    own.parent.mkdir(parents=True, exist_ok=True)
    own.write_text('syntax = "proto3";\n')
    assert unary_error(host, py_server, proto=str(own)) == \
        "app_owned: Zolvet's own data files cannot be opened or edited from here"


def test_unary_tls_with_and_without_the_ca(start_host, tmp_path, tls_server, grpc_certs):
    trusting = start_host(env={"SSL_CERT_FILE": str(grpc_certs.ca)}, home=tmp_path / "a")
    result = unary(trusting, f"localhost:{tls_server.port}", tls=True, request='{"name":"T"}')
    assert json.loads(result["message_json"])["message"] == "Hello T"
    other = tmp_path / "other-ca.pem"
    other.write_bytes(Certs(tmp_path / "other").ca.read_bytes())
    distrusting = start_host(env={"SSL_CERT_FILE": str(other)}, home=tmp_path / "b")
    assert unary_error(distrusting, f"localhost:{tls_server.port}", tls=True) == "transport error"


def test_load_proto_file(host, tmp_path):
    schema = host.call("load_proto_file", {"protoPath": DEMO})
    assert [s["name"] for s in schema["services"]] == ["demo.Greeter"]
    assert [f["name"] for f in schema["message_schemas"]["demo.HelloRequest"]["fields"]][:2] == ["name", "count"]
    notes = tmp_path / "notes.txt"
    notes.write_text("not a proto\n")
    assert host.error_of("load_proto_file", {"protoPath": str(notes)}).startswith("Failed to compile .proto file: ")


# ------------------------------------------------------------------ reflection

def test_reflection_lists_the_cpp_servers_services(host, reflection_server):
    schema = host.call("reflect_grpc_server", {"address": reflection_server.address, "useTls": False}, timeout=60)
    names = [s["name"] for s in schema["services"]]
    assert names == ["demo.Greeter"]  # never the v1alpha reflection service itself
    # demo.proto imports timestamp.proto: both came, in dependency order.
    fields = {f["name"]: f["field_type"] for f in schema["message_schemas"]["demo.HelloRequest"]["fields"]}
    assert fields["when"] == "google.protobuf.Timestamp"


def test_calls_by_reflection(host, reflection_server):
    for proto in (..., "", None):
        result = unary(host, reflection_server, request='{"name":"R","count":1}', proto=proto)
        assert json.loads(result["message_json"]) == {"message": "Hello R from C++", "count": "2"}
    assert unary_error(host, reflection_server, service="demo.Nope", proto=None) == \
        "Service 'demo.Nope' not found in the service definition"


def test_reflection_against_a_server_without_it(host, py_server):
    error = host.error_of("reflect_grpc_server", {"address": py_server.address, "useTls": False}, timeout=60)
    assert error.startswith("Reflection list_services failed: status: Unimplemented, message: "), error
    error = unary_error(host, py_server, proto=None)
    assert error.startswith("Reflection for 'demo.Greeter' failed: status: Unimplemented"), error


def reflect(host, server):
    # Under ThreadSanitizer each 1 MiB descriptor costs seconds to decode (the
    # gRPC buffers it reads race, suppressed, with gRPC's own threads), and the
    # reflection's own bound is looked at between two of them.
    answer = host.answer(host.send("reflect_grpc_server", {"address": server.address, "useTls": False}),
                         timeout=90 * TSAN_SLOWDOWN)
    return answer.get("ok"), answer.get("err")


def test_reflection_takes_a_long_import_chain_in_linear_time(host, reflection_peer):
    # 8,000 files, each sent before the file it imports.
    schema, error = reflect(host, reflection_peer("chain", 8000))
    assert error is None, error
    assert [s["name"] for s in schema["services"]] == ["chain.S"]
    assert list(schema["message_schemas"]) == ["chain.Req"]


def test_reflection_keeps_a_bounded_amount_of_what_the_server_sends(host, reflection_peer):
    # A ThreadSanitizer host takes these descriptors several times slower:
    # there the reflection's own fixed bound (20 s) may end either case first.
    timed_out = "Server reflection timed out after 20 s"
    # New files without end: refused once 64 MiB would be kept.
    schema, error = reflect(host, reflection_peer("flood", 200))
    refused = "Reflection stream error: the server sent more than 50000 files or 64 MiB of descriptors"
    assert error == refused or (TSAN_HOST and error == timed_out), error
    # The same file again and again is taken once; the copies are not kept.
    schema, error = reflect(host, reflection_peer("repeat", 200))
    assert error is None or (TSAN_HOST and error == timed_out), error
    if error is None:
        assert [s["name"] for s in schema["services"]] == ["flood.S"]
    assert host.call("cancel_grpc_stream", {"streamId": "alive"}) is None


# --------------------------------------------------------------------- streams

def stream_args(server, stream_id, request, **k):
    args = call_args(server, method="Stream", request=request, **k)
    args["streamId"] = stream_id
    return args


def test_stream_messages_then_done(host, py_server, reflection_server):
    assert host.call("call_grpc_server_stream", stream_args(py_server, "s1", '{"count":3}')) is None
    host.wait_event("grpc-stream-s1-done")
    payloads = [e["payload"] for e in host.events("grpc-stream-s1")]
    assert payloads == ['{"message":"m0"}', '{"message":"m1","count":"1"}', '{"message":"m2","count":"2"}']
    # By reflection, and a unary method called as a stream: one message, then done.
    host.call("call_grpc_server_stream", stream_args(reflection_server, "r1", '{"count":2}', proto=""))
    host.wait_event("grpc-stream-r1-done")
    assert len(host.events("grpc-stream-r1")) == 2
    args = stream_args(py_server, "u1", '{"name":"U"}')
    args["method"] = "SayHello"
    host.call("call_grpc_server_stream", args)
    host.wait_event("grpc-stream-u1-done")
    assert [json.loads(e["payload"])["message"] for e in host.events("grpc-stream-u1")] == ["Hello U"]


def test_stream_errors(host, py_server):
    host.call("call_grpc_server_stream", stream_args(py_server, "b1", '{"mode":"boom"}'))
    assert host.wait_event("grpc-stream-b1-error")["payload"] == "Stream error INTERNAL (13): boom"
    assert len(host.events("grpc-stream-b1")) == 1 and not host.events("grpc-stream-b1-done")
    args = stream_args(py_server, "f1", "{}")
    args["method"] = "Fail"
    host.call("call_grpc_server_stream", args)
    assert host.wait_event("grpc-stream-f1-error")["payload"] == "gRPC NOT_FOUND (5): no such user"


def test_a_status_message_that_is_not_utf8_becomes_valid_utf8(host, py_server):
    latin1 = [("x-latin1", "1")]
    assert unary_error(host, py_server, method="Fail", metadata=latin1) == "gRPC NOT_FOUND (5): no such user: caf\ufffd"
    args = stream_args(py_server, "l1", "{}")
    args.update(method="Fail", metadata=latin1)
    host.call("call_grpc_server_stream", args)
    assert host.wait_event("grpc-stream-l1-error")["payload"] == "gRPC NOT_FOUND (5): no such user: caf\ufffd"


def test_stream_message_over_the_receive_limit_is_out_of_range(host, py_server):
    host.call("call_grpc_server_stream", stream_args(py_server, "h1", '{"mode":"huge"}'))
    error = host.wait_event("grpc-stream-h1-error", timeout=60)["payload"]
    assert error.startswith("Stream error OUT_OF_RANGE (11): "), error
    (accepted,) = host.events("grpc-stream-h1")  # exactly 4 MiB still passes
    assert len(json.loads(accepted["payload"])["message"]) == 4 * 1024 * 1024 - 5


def test_stream_command_failures_leave_no_entry(host, py_server):
    host.call("call_grpc_server_stream", stream_args(py_server, "keep", '{"mode":"slow"}'))
    host.wait_event("grpc-stream-keep")
    cases = [
        (dict(service="Greeter"), "Service 'Greeter' not found"),
        (dict(method="stream"), "Method 'stream' not found in 'demo.Greeter'"),
        (dict(request='{"x":1}'), "unrecognized field name 'x' at line 1 column 4"),
    ]
    for fields, error in cases:
        args = stream_args(py_server, "keep", "{}")
        args.update({"service": fields.get("service", args["service"]), "method": fields.get("method", args["method"]),
                     "requestJson": fields.get("request", args["requestJson"])})
        assert host.error_of("call_grpc_server_stream", args) == error
    # The running stream under that id was not disturbed: it still answers cancel.
    host.call("cancel_grpc_stream", {"streamId": "keep"})
    host.wait_event("grpc-stream-keep-done")


def test_stream_cancel_ends_with_done_then_nothing(host, py_server):
    host.call("call_grpc_server_stream", stream_args(py_server, "c1", '{"mode":"slow"}'))
    host.wait_event("grpc-stream-c1")
    assert host.call("cancel_grpc_stream", {"streamId": "c1"}) is None
    host.wait_event("grpc-stream-c1-done")
    seen = len(host.events("grpc-stream-c1"))
    # Nothing after done: a later probe round-trip through the host proves the
    # stream had time to emit more and did not.
    host.call("call_grpc_unary", call_args(py_server))
    deadline = time.monotonic() + 2.5
    while time.monotonic() < deadline:
        host.call("cancel_grpc_stream", {"streamId": "c1"})
        assert not host.events("grpc-stream-c1-error")
    assert len(host.events("grpc-stream-c1")) == seen
    assert len(host.events("grpc-stream-c1-done")) == 0
    assert host.call("cancel_grpc_stream", {"streamId": "never"}) is None


def test_stream_same_id_reuse(host, py_server):
    host.call("call_grpc_server_stream", stream_args(py_server, "same", '{"mode":"slow"}'))
    host.wait_event("grpc-stream-same")
    host.call("call_grpc_server_stream", stream_args(py_server, "same", '{"mode":"slow"}'))
    host.wait_event("grpc-stream-same-done")  # the replaced stream ends with done
    host.wait_event("grpc-stream-same")       # the newer one streams on
    host.call("cancel_grpc_stream", {"streamId": "same"})
    host.wait_event("grpc-stream-same-done")
    assert not host.events("grpc-stream-same-error")


# ----------------------------------------------------------------- compression

def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field)


DISABLED = "Compression algorithm 'gzip' is disabled."


def test_a_compressed_answer_is_refused_without_being_inflated(host, py_server, reflection_peer):
    # A small one, by both call kinds.
    assert unary_error(host, py_server, method="Stream", request='{"mode":"gzip","count":1000}') == \
        f"gRPC UNIMPLEMENTED (12): {DISABLED}"
    host.call("call_grpc_server_stream", stream_args(py_server, "z1", '{"mode":"gzip","count":1000}'))
    assert host.wait_event("grpc-stream-z1-error", timeout=60)["payload"] == f"gRPC UNIMPLEMENTED (12): {DISABLED}"
    assert host.events("grpc-stream-z1") == []
    # A 128 KiB message that inflates to 128 MiB costs the host nothing like that.
    before = memory_kib(host.proc.pid, "VmRSS")
    host.call("call_grpc_server_stream", stream_args(py_server, "z2", '{"mode":"gzip","count":134217728}'))
    assert host.wait_event("grpc-stream-z2-error", timeout=120)["payload"] == f"gRPC UNIMPLEMENTED (12): {DISABLED}"
    assert memory_kib(host.proc.pid, "VmHWM") - before < 64 * 1024
    # Reflection shares the channel and its refusal.
    schema, error = reflect(host, reflection_peer("gzip", 64))
    assert schema is None and DISABLED in error, error
