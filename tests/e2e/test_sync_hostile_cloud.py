"""The sync engine against a cloud that is slow, proxied, or answers what it
should not: replies it cannot read still end the cycle with a final state,
a transport failure says what failed, and a held reply costs no thread."""
import json
import socket
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from cloud_fixtures import cloud, signed_in  # noqa: E402,F401
from fake_cloud import RecordingProxy  # noqa: E402
from http_fixtures import Listener  # noqa: E402


def wait_final(h, scope, timeout=60):
    """The first state after "pulling"/"pushing" for the scope."""
    return h.wait_event("sync:status", lambda p: p["workspaceId"] == scope and
                        p["state"] not in ("pulling", "pushing"), timeout)["payload"]


def test_a_reply_that_is_not_utf8_ends_the_cycle_offline(signed_in, cloud):
    h, _ = signed_in
    raw = b'{"changes":[{"entity_type":"collections","entity_id":"x","data":{"n":"\xff\xfe"}}],' \
          b'"max_seq":1,"has_more":false}'
    cloud.add_fault(method="GET", path="/sync/personal/pull", body=raw)
    cloud.add_fault(method="GET", path="/workspaces/w1/sync/bootstrap", body=raw)
    h.call("sync_register_personal", {"scopeId": "personal:u1"})
    final = wait_final(h, "personal:u1")
    assert final["state"] == "offline"
    assert final["lastError"].startswith("server: bad response body: ")
    error = h.error_of("sync_bootstrap_cloud", {"workspaceId": "w1", "serverWorkspaceId": "w1"})
    assert error.startswith("server: bad response body: ")


def test_a_number_beyond_64_bits_in_data_does_not_wedge_the_scope(signed_in, cloud):
    h, db = signed_in
    cloud.seed("personal", "u1", "collections", "big", fields={"set": {"limit": 10 ** 20}, "unset": []})
    cloud.seed("personal", "u1", "collections", "after", fields={"set": {"name": "next"}, "unset": []})
    h.call("sync_register_personal", {"scopeId": "personal:u1"})
    assert wait_final(h, "personal:u1")["state"] == "idle"
    assert h.call("sync_status", {"workspaceId": "personal:u1"})["pullCursor"] == 2
    import sqlite3
    with sqlite3.connect(db) as conn:
        rows = dict(conn.execute("SELECT id, data FROM collections WHERE workspace_id = 'personal:u1'"))
    assert json.loads(rows["big"])["limit"] == 10 ** 20
    assert json.loads(rows["after"])["name"] == "next"


def test_data_and_merged_fields_are_stored_as_the_cloud_wrote_them(signed_in, cloud):
    """Numbers of any size or form keep their digits; blanks between tokens
    go, every token stays as written (a string's escapes too)."""
    h, db = signed_in
    import sqlite3
    with sqlite3.connect(db) as conn:
        conn.execute("INSERT INTO collections (id, workspace_id, data, updated_at, version) "
                     "VALUES ('c1', 'personal:u1', '{\"name\":\"a\"}', 1, 1)")
        conn.execute("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) "
                     "VALUES ('personal:u1', 'collections', 'c1', 'upsert', '{\"set\":{\"name\":\"a\"}}', 1, 1)")
    cloud.add_fault(method="POST", path="/sync/personal/push", merge={"c1": {"limit": 10 ** 20, "ratio": 1.0}})
    page = ('{"changes": [\n'
            ' {"entity_type": "collections", "entity_id": "big", "version": 1, "server_seq": 5, "updated_at": 1,\n'
            '  "data": {"limit": 100000000000000000000, "ratio": 1.0, "zero": -0, "exp": 2.50E+3,'
            ' "name": "caf\\u00e9", "list": [ 1 , -18446744073709551616 ]}},\n'
            ' {"entity_type": "collections", "entity_id": "after", "version": 1, "server_seq": 6, "updated_at": 1,'
            ' "data": {"name": "next"}}\n'
            '], "max_seq": 6, "has_more": false}')
    cloud.add_fault(method="GET", path="/sync/personal/pull", body=page)
    h.call("sync_register_personal", {"scopeId": "personal:u1"})
    final = wait_final(h, "personal:u1")
    assert final["state"] == "idle" and final["lastError"] is None
    status = h.call("sync_status", {"workspaceId": "personal:u1"})
    assert status["pullCursor"] == 6 and status["pending"] == 0
    with sqlite3.connect(db) as conn:
        rows = dict(conn.execute("SELECT id, data FROM collections WHERE workspace_id = 'personal:u1'"))
    assert rows["big"] == ('{"limit":100000000000000000000,"ratio":1.0,"zero":-0,"exp":2.50E+3,'
                           '"name":"caf\\u00e9","list":[1,-18446744073709551616],"id":"big"}')
    assert rows["after"] == '{"name":"next","id":"after"}'
    assert rows["c1"] == '{"name":"a","limit":100000000000000000000,"ratio":1.0}'

    # The next cycle goes on from the cursor: the page is not asked again.
    h.call("sync_pull_now", {"workspaceId": "personal:u1"})
    deadline = time.monotonic() + 60
    while len(pulls := [r["query"] for r in cloud.logged() if r["path"] == "/sync/personal/pull"]) < 2:
        assert time.monotonic() < deadline, f"no second pull: {pulls}"
        time.sleep(0.05)
    assert pulls[0] == "since=0" and all(q == "since=6" for q in pulls[1:])
    assert wait_final(h, "personal:u1")["state"] == "idle"


def test_a_bootstrap_stores_data_as_the_cloud_wrote_it(signed_in, cloud):
    h, db = signed_in
    body = ('{"workspace": {"id": "u", "name": "n"}, "max_seq": 3, "extra": [1.5e3, 100000000000000000000],\n'
            ' "collections": [ {"entity_type": "collections", "entity_id": "big", "version": 1, "server_seq": 3,'
            ' "updated_at": 1, "data": {"limit": 100000000000000000000, "r": 1.0, "z": -0}} ]}')
    cloud.add_fault(method="GET", path="/workspaces/s/sync/bootstrap", status=200, body=body, count=1)
    assert h.call("sync_bootstrap_cloud", {"workspaceId": "w9", "serverWorkspaceId": "s"})["collections"] == 1
    import sqlite3
    with sqlite3.connect(db) as conn:
        stored = conn.execute("SELECT data FROM collections WHERE id = 'big' AND workspace_id = 'w9'").fetchone()[0]
    assert stored == '{"limit":100000000000000000000,"r":1.0,"z":-0,"id":"big"}'
    assert h.call("sync_status", {"workspaceId": "w9"})["pullCursor"] == 3


def test_a_bootstrap_with_an_entry_it_cannot_read_changes_nothing(signed_in, cloud):
    """An entry past the first that is no change fails the bootstrap whole:
    the workspace keeps its own rows, none of the reply's."""
    h, db = signed_in
    import sqlite3
    with sqlite3.connect(db) as conn:
        conn.execute("INSERT INTO collections (id, workspace_id, data, updated_at, version) "
                     "VALUES ('mine', 'w9', '{}', 1, 1)")
    body = ('{"workspace": {"id": "u", "name": "n"}, "max_seq": 3, "collections": ['
            ' {"entity_type": "collections", "entity_id": "theirs", "version": 1, "server_seq": 3,'
            ' "updated_at": 1, "data": {}}, 5]}')
    cloud.add_fault(method="GET", path="/workspaces/s/sync/bootstrap", status=200, body=body, count=1)
    err = h.error_of("sync_bootstrap_cloud", {"workspaceId": "w9", "serverWorkspaceId": "s"})
    assert err.startswith("bad bootstrap entry: "), err
    with sqlite3.connect(db) as conn:
        assert conn.execute("SELECT id FROM collections WHERE workspace_id = 'w9'").fetchall() == [("mine",)]


def refused_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def reset_before_head(conn):
    """Reads the request and closes without a byte of answer."""
    conn.recv(65536)
    conn.close()


@pytest.mark.parametrize("server", ["refused", "reset"])
def test_a_transport_failure_keeps_its_own_description(host, server):
    port = refused_port() if server == "refused" else Listener(reset_before_head).port
    base = f"http://127.0.0.1:{port}"
    host.call("sync_set_auth", {"token": "tok", "baseUrl": base, "clientId": "dev1", "userId": "u1"})
    host.call("sync_register_personal", {"scopeId": "personal:u1"})
    final = wait_final(host, "personal:u1")
    assert final["state"] == "offline"
    assert final["lastError"].startswith("offline: ")
    assert final["lastError"] != "offline: request abandoned"


def test_a_loopback_cloud_is_never_reached_through_a_proxy(start_host, tmp_path, cloud):
    with RecordingProxy() as proxy:
        env = {name: proxy.url for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy")}
        env.update({"no_proxy": "", "NO_PROXY": ""})
        h = start_host(home=tmp_path, env=env)
        h.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev1", "userId": "u1"})
        h.call("sync_register_personal", {"scopeId": "personal:u1"})
        assert wait_final(h, "personal:u1")["state"] == "idle"
        assert proxy.requests == []
        assert any(r["path"] == "/sync/personal/pull" for r in cloud.logged())


def test_a_cloud_that_holds_every_reply_leaves_the_database_commands_answering(signed_in, cloud):
    h, _ = signed_in
    h.call("workspace_db_set_pref", {"workspaceId": "w0", "key": "k", "value": "v"})
    cloud.hold_ms = 20_000
    for i in range(70):
        h.call("sync_register_workspace", {"workspaceId": f"w{i}", "serverWorkspaceId": f"s{i}"})
    deadline = time.monotonic() + 60
    while cloud.in_flight < 70:  # every scope's first exchange is being held
        assert time.monotonic() < deadline, f"only {cloud.in_flight} exchanges arrived"
        time.sleep(0.05)
    assert h.call("workspace_db_get_pref", {"workspaceId": "w0", "key": "k"}, timeout=60) == "v"
    assert h.call("sync_status", {"workspaceId": "w0"}, timeout=60)["pending"] == 0
    # Answered while the cloud still holds every exchange: a held blocking
    # pool answered only once the holds ended.
    assert cloud.in_flight >= 70, f"{70 - cloud.in_flight} held exchanges ended before the answers"
    cloud.hold_ms = 0


def test_a_small_compressed_reply_that_unpacks_past_the_bound_is_refused(signed_in, cloud):
    # 384 MiB of blanks inside a valid page, sent as about 400 KiB of gzip.
    import zlib
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    blanks = b" " * (1 << 20)
    parts = [packer.compress(b'{"changes":[')]
    parts += [packer.compress(blanks) for _ in range(384)]
    parts.append(packer.compress(b'],"max_seq":0,"has_more":false}') + packer.flush())
    body = b"".join(parts)
    assert len(body) < (1 << 20)
    h, _ = signed_in
    cloud.add_fault(method="GET", path="/sync/personal/pull", body=body, headers={"Content-Encoding": "gzip"})
    h.call("sync_register_personal", {"scopeId": "personal:u1"})
    final = wait_final(h, "personal:u1")
    assert final["state"] == "offline"
    assert final["lastError"] == "server: bad response body: reply over 64 MiB"
