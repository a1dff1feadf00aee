"""The mock server against hostile datasets and requests: a small dataset
costs one bounded answer, and a request is framed exactly once."""
import json

import pytest

from mock_fixtures import dataset, example, mock, route  # noqa: F401  (fixture)

BODY_BUDGET = 16 * 1024 * 1024


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def fan_out_schemas(width, depth=8):
    """s0..s<depth-2> each hold `width` references to the next; the last
    holds `width` integers: width**depth values described in a few KB."""
    items = [{"id": f"s{d}", "nodes": [{"name": f"m{i}", "type": "ref", "refSchemaId": f"s{d + 1}"}
                                       for i in range(width)]} for d in range(depth - 1)]
    items.append({"id": f"s{depth - 1}", "nodes": [{"name": f"v{i}", "type": "integer"} for i in range(width)]})
    return items


WIDE_STRING = "x" * 5000
NESTED_STRINGS = [{"id": "strings", "nodes": [{"name": "rows", "type": "array", "minItems": 1000, "children": [
    {"type": "array", "minItems": 1000, "children": [{"type": "string", "value": WIDE_STRING}]}]}]}]


def count_values(value):
    if isinstance(value, dict):
        return 1 + sum(count_values(v) for v in value.values())
    if isinstance(value, list):
        return 1 + sum(count_values(v) for v in value)
    return 1


@pytest.mark.parametrize("schemas, schema_id", [(fan_out_schemas(10), "s0"), (NESTED_STRINGS, "strings")],
                         ids=["references-fan-out", "nested-wide-strings"])
def test_a_small_dataset_answers_within_the_generation_budget(host, mock, schemas, schema_id):
    data = dataset(route("c", "GET", "/big", example("e", sourceType="schema", schemaId=schema_id)),
                   route("c", "GET", "/small", example("e", "small")), schemas=schemas)
    assert len(json.dumps(data)) < 20_000
    mock.start(data, preferredPort=0)
    rss_before = rss_bytes(host.proc.pid)
    # The budget bounds the work, not only the answer: generating the whole
    # dataset (10^8 values) and cutting it afterwards would take many
    # gigabytes, which the growth check below catches. The time-out only
    # has to end on a loaded machine.
    status, _, body = mock.request("GET", "/mock/c/big", timeout=300)
    assert status == 200
    assert len(body) <= BODY_BUDGET + 64  # the budget plus the closing brackets
    doc = json.loads(body)  # cut short, but still one valid document
    assert 0 < count_values(doc) <= 100_001
    # Growth, not the total: a sanitizer build starts at several hundred MB.
    assert rss_bytes(host.proc.pid) - rss_before < 300 * 1024 * 1024
    # The serving thread is still there, and commands are answered meanwhile.
    assert mock.body("/mock/c/small") == b"small"
    assert mock.reload(data)["routeCount"] == 2


@pytest.mark.parametrize("coding", ["gzip", "chunked, gzip", "identity", "xchunked"])
def test_a_transfer_coding_other_than_chunked_is_refused_and_closes(mock, coding):
    mock.start(dataset(route("c", "POST", "/p", example("e", "posted")),
                       route("c", "GET", "/admin", example("e", "smuggled"))), preferredPort=0)
    smuggled = b"GET /mock/c/admin HTTP/1.1\r\nHost: x\r\n\r\n"
    reply = mock.raw(b"POST /mock/c/p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding.encode() +
                     b"\r\n\r\n" + smuggled)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply
    assert reply.count(b"HTTP/1.1 ") == 1 and b"smuggled" not in reply and b"posted" not in reply


def test_idle_connections_cannot_take_every_descriptor(host, mock):
    import os
    import resource
    import socket
    import time

    mock.start(dataset(route("c", "GET", "/small", example("e", "small"))), preferredPort=0)
    resource.prlimit(host.proc.pid, resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    # A client that keeps its connection and asks now and then, among more
    # silent ones than the soft limit allows.
    kept = socket.create_connection(("127.0.0.1", mock.port), 30)
    kept_file = kept.makefile("rb")

    def ask_on_kept():
        kept.sendall(b"GET /mock/c/small HTTP/1.1\r\nHost: x\r\n\r\n")
        assert kept_file.readline().startswith(b"HTTP/1.1 200 ")
        length = 0
        while (line := kept_file.readline()) != b"\r\n":
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        assert kept_file.read(length) == b"small"

    idle = []
    try:
        for i in range(1124):
            idle.append(socket.create_connection(("127.0.0.1", mock.port), 30))
            if i % 50 == 0:
                # Connections are taken in order: once a newer one is answered, these hold their places.
                assert mock.body("/mock/c/small") == b"small"
                ask_on_kept()
        deadline = time.monotonic() + 60
        while len(os.listdir(f"/proc/{host.proc.pid}/fd")) > 500:
            assert time.monotonic() < deadline, "the idle connections were not closed"
            time.sleep(0.05)
        ask_on_kept()
        # The oldest silent one was closed to make room; a new client is answered.
        idle[0].settimeout(30)
        assert idle[0].recv(1) == b""
        assert mock.body("/mock/c/small") == b"small"
        assert host.call("mock_status")["running"] is True
    finally:
        for s in idle:
            s.close()
        kept_file.close()
        kept.close()
