"""The fake cloud service that the sync tests talk to: what it checks and
what it keeps, so a fault in the fake cannot pass for one in the engine."""
import gzip
import json
import sys
import urllib.error
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from cloud_fixtures import cloud  # noqa: E402,F401

HEADERS = {"Authorization": "Bearer tok", "X-Client-Id": "dev1", "Accept": "application/json"}


def call(cloud, method, path, body=None, headers=HEADERS):
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    req = urllib.request.Request(cloud.base_url + path, data=data, method=method, headers=dict(headers))
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, resp.read(), dict(resp.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read(), dict(e.headers)


def op(entity_id, fields=None, kind="upsert", base_version=None):
    return {"entity_type": "collections", "entity_id": entity_id, "op": kind,
            "fields": fields if fields is not None else {"set": {}, "unset": []},
            "base_version": base_version, "updated_at": 5, "client_now_ms": 6}


def push(cloud, ops, path="/sync/personal/push", **extra):
    status, body, _ = call(cloud, "POST", path, {"client_id": "dev1", "ops": ops, **extra})
    return status, json.loads(body)


def test_tokens_are_checked(cloud):
    cloud.revoke("tok")
    assert call(cloud, "GET", "/sync/personal/pull?since=0")[:2] == (401, b'{"error": "device_revoked"}')
    other = dict(HEADERS, Authorization="Bearer nope")
    status, body, _ = call(cloud, "GET", "/sync/personal/pull?since=0", headers=other)
    assert (status, json.loads(body)) == (401, {"error": "unauthorized"})


@pytest.mark.parametrize("body", [
    {"ops": [], "client_id": "dev1"},                                   # members out of order
    {"client_id": "dev1", "ops": [{**op("a"), "extra": 1}]},          # an unknown op member
    {"client_id": "dev1", "ops": [dict(list(op("a").items())[:-1])]},  # client_now_ms missing
    {"client_id": "dev1", "ops": [op("a", base_version=1.5)]},
    {"client_id": "dev1", "ops": [], "atomic": False},
    b'{"client_id": "dev1", "client_id": "dev1", "ops": []}',
])
def test_push_members_are_checked(cloud, body):
    status, reply, _ = call(cloud, "POST", "/sync/personal/push", body)
    assert status == 400 and json.loads(reply)["error"].startswith("bad_request: ")


def test_vault_header_only_on_vault_paths(cloud):
    assert call(cloud, "GET", "/sync/vault/meta")[0] == 400
    assert call(cloud, "GET", "/sync/vault/meta", headers=dict(HEADERS, **{"X-Zolvet-Vault-Format": "2"}))[0] == 200
    assert call(cloud, "GET", "/sync/team/t1/meta", headers=dict(HEADERS, **{"X-Zolvet-Vault-Format": "2"}))[0] == 400


def test_push_merges_fields_and_pull_pages_in_order(cloud):
    status, reply = push(cloud, [op("a", {"set": {"x": 1, "y": 2}, "unset": []}),
                                 op("a", {"set": {"z": 3}, "unset": ["x"]}), op("b", kind="delete", fields=None)])
    assert status == 200
    assert [(a["entity_id"], a["status"], a["version"], a["server_seq"]) for a in reply["results"]] == \
        [("a", "ok", 1, 1), ("a", "ok", 2, 2), ("b", "ok", 1, 3)]
    cloud.page_size = 2
    _, body, _ = call(cloud, "GET", "/sync/personal/pull?since=0")
    page = json.loads(body)
    assert [c["server_seq"] for c in page["changes"]] == [1, 2] and page["has_more"] and page["max_seq"] == 3
    _, body, _ = call(cloud, "GET", "/sync/personal/pull?since=2")
    last = json.loads(body)
    assert last["changes"][0]["deleted"] is True and last["has_more"] is False
    assert cloud.scopes[("personal", "u1")].records[("collections", "a")]["data"] == {"y": 2, "z": 3}


def test_clock_skew_is_reported_only_when_asked(cloud):
    _, reply = push(cloud, [op("a")])
    assert "clock_skew_ms" not in reply["results"][0]
    cloud.clock_skew_ms = -250
    _, reply = push(cloud, [op("a")])
    assert reply["results"][0]["clock_skew_ms"] == -250
    cloud.clock_skew_ms = "measure"
    _, reply = push(cloud, [op("a")])  # client_now_ms 6: the whole epoch behind
    assert reply["results"][0]["clock_skew_ms"] > 1_600_000_000_000


def test_atomic_push_is_all_or_nothing(cloud):
    cloud.add_fault(method="POST", path="/sync/personal/push", refuse={"b": "read_only"})
    status, reply = push(cloud, [op("a"), op("b")], atomic=True)
    assert reply["atomic_rejected"] is True
    assert [(a["entity_id"], a["error"]) for a in reply["results"]] == [("a", "atomic_batch_rejected"),
                                                                      ("b", "read_only")]
    assert cloud.scopes[("personal", "u1")].seq == 0
    cloud.atomic_mode = "ignore"
    _, reply = push(cloud, [op("a")], atomic=True)
    assert "atomic_rejected" not in reply


def test_faults_apply_to_the_next_requests_only(cloud):
    cloud.add_fault(method="GET", path="/sync/personal/pull", count=1, status=503, body="down")
    cloud.add_fault(method="GET", path="/sync/personal/meta", compress="gzip")
    assert call(cloud, "GET", "/sync/personal/pull?since=0")[:2] == (503, b"down")
    assert call(cloud, "GET", "/sync/personal/pull?since=0")[0] == 200
    req = urllib.request.Request(cloud.base_url + "/sync/personal/meta", headers=HEADERS)
    with urllib.request.urlopen(req, timeout=10) as resp:
        assert resp.headers["Content-Encoding"] == "gzip" and json.loads(gzip.decompress(resp.read())) == {}


def test_acks_can_be_merged_dropped_duplicated_and_invented(cloud):
    cloud.add_fault(method="POST", path="/sync/personal/push", merge={"a": {"m": 1}}, drop_acks=["b"],
                    duplicate_acks=["a"], unknown_acks=["zz"], refuse={"c": None})
    _, reply = push(cloud, [op("a"), op("b"), op("c")])
    assert [(a["entity_id"], a["status"]) for a in reply["results"]] == \
        [("a", "ok"), ("c", "rejected"), ("a", "ok"), ("zz", "ok")]
    assert reply["results"][0]["merged_fields"] == {"m": 1} and reply["results"][1]["error"] is None
