"""Bringing the signed-out data into the signed-in account through
zolvet-host: the offer's states, the first hand-off (the whole file moves,
also across file systems), the merge with its backup and proof, and the
serialisation against sign-in and sign-out. Both databases are seeded and
read with Python's sqlite3 module once a start has migrated them."""
import json
import os
import shutil
import signal
import sqlite3
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

import pytest

import conftest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from cloud_fixtures import cloud  # noqa: E402,F401

ZERO = {"workspace_rows_merged": 0, "personal_docs_merged": 0, "id_collisions_rekeyed": 0,
        "vault_left_orphaned_in_local": False}
UNAVAILABLE = "sync db unavailable (failed to open or locked)"

# w1 holds c1 and r1; r1's data names c1; doc d1 (signed-out scope) has its
# companion body and a child d2; the tombstone c9 is not offered but merged.
LOCAL_ROWS = """
INSERT INTO workspaces (id, name, data, updated_at) VALUES ('w1', 'Home', '{"k": 1}', 5);
INSERT INTO collections (id, workspace_id, data, sort_key, updated_at) VALUES ('c1', 'w1', '{}', 'a', 5);
INSERT INTO collections (id, workspace_id, data, sort_key, updated_at, deleted) VALUES ('c9', 'w1', '{}', 'z', 5, 1);
INSERT INTO requests (id, workspace_id, collection_id, data, sort_key, updated_at, version, server_seq)
  VALUES ('r1', 'w1', 'c1', '{"b": [1, "c1"], "a": "x"}', 'b', 5, 4, 9);
INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, sort_key, updated_at)
  VALUES ('d1', 'personal:local', 'notes', 'page', NULL, '{"title":"T"}', 'a', 5),
         ('d1::body', 'personal:local', 'notes', 'body', NULL, '{"text":"hello"}', 'b', 5),
         ('d2', 'personal:local', 'notes', 'page', 'd1', '{}', 'c', 5);
"""


def db_exec(path: Path, script: str):
    con = sqlite3.connect(str(path), timeout=10)
    try:
        con.executescript(script)
        con.commit()
    finally:
        con.close()


def db_rows(path: Path, query: str, *params):
    con = sqlite3.connect(str(path), timeout=10)
    con.row_factory = sqlite3.Row
    try:
        return [dict(r) for r in con.execute(query, params)]
    finally:
        con.close()


def local_db(h) -> Path:
    return h.data_dir / "users" / "_local" / "zolvet.db"


def account_db(h, user="u1") -> Path:
    return h.data_dir / "users" / user / "zolvet.db"


def sign_in(h, cloud, user="u1"):
    h.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev1", "userId": user})
    h.wait_event("sync:db-switched", lambda p: p["accountId"] == user)


def sign_out(h):
    h.call("sync_set_auth", {})
    h.wait_event("sync:db-switched", lambda p: p["accountId"] == "_local")


def backups(h, user="u1"):
    root = h.data_dir / "backups" / user / "local-handoff"
    return sorted(p.name for p in root.iterdir()) if root.exists() else []


@pytest.fixture
def seeded(start_host, tmp_path, cloud):
    """A host whose signed-out database holds LOCAL_ROWS, then signed in to u1
    whose database is still empty."""
    h = start_host(home=tmp_path)
    assert h.call("local_handoff_status") == {"state": "NotSignedIn"}
    db_exec(local_db(h), LOCAL_ROWS)
    assert h.call("local_handoff_status") == {"state": "NotSignedIn"}
    sign_in(h, cloud)
    return h


def test_offer_states_follow_markers_and_claims(seeded):
    h = seeded
    # w1, c1, r1, d1, d1::body, d2: the tombstone c9 is not offered.
    assert h.call("local_handoff_status") == {"state": "Offered", "local_only_count": 6}
    # A workspace the interface adopted itself takes its rows along, but not
    # its documents (those are not in a workspace table).
    assert h.call("local_handoff_note_js_adoption", {"localWorkspaceId": "w1", "adoptedAs": "W"}) is None
    assert h.call("local_handoff_status") == {"state": "Offered", "local_only_count": 3}
    assert h.error_of("local_handoff_note_js_adoption", {"localWorkspaceId": "", "adoptedAs": "W"}) == \
        "local_handoff_note_js_adoption needs both ids"
    assert h.call("local_handoff_decline") is None
    assert h.call("local_handoff_status") == {"state": "Declined"}
    db_exec(account_db(h), "UPDATE device_prefs SET value = '0' WHERE key = 'local_handoff_declined'")
    assert h.call("local_handoff_status") == {"state": "Offered", "local_only_count": 3}
    # A row the account holds live under the same id is not offered.
    db_exec(account_db(h), "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, "
                           "updated_at) VALUES ('d2', 'personal:u1', 'notes', 'page', '{}', 99)")
    assert h.call("local_handoff_status") == {"state": "Offered", "local_only_count": 2}
    sign_out(h)
    assert h.call("local_handoff_status") == {"state": "NotSignedIn"}
    assert h.error_of("local_handoff_note_js_adoption", {"localWorkspaceId": "", "adoptedAs": ""}) == \
        "local_handoff_note_js_adoption called while not signed in"
    assert h.error_of("local_handoff_decline") == "local_handoff_decline called while not signed in"
    assert h.error_of("local_handoff_accept") == "local_handoff_accept called while not signed in"


def test_no_local_file_offers_nothing(start_host, tmp_path, cloud):
    h = start_host(home=tmp_path)
    sign_in(h, cloud)
    local = local_db(h)
    for suffix in ("", "-wal", "-shm"):
        Path(str(local) + suffix).unlink(missing_ok=True)
    assert h.call("local_handoff_status") == {"state": "NothingToOffer"}
    assert h.call("local_handoff_note_js_adoption", {"localWorkspaceId": "w1", "adoptedAs": "W"}) is None
    assert not local.exists()
    assert h.call("local_handoff_accept") == ZERO
    # Signed-out documents left in the account's file by a stopped hand-off
    # are re-keyed in place; the file itself stays.
    acc = account_db(h)
    db_exec(acc, "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, updated_at) "
                 "VALUES ('d1', 'personal:local', 'notes', 'page', '{}', 1), "
                 "('t1', 'team:x', 'notes', 'page', '{}', 1)")
    assert h.call("local_handoff_accept") == ZERO
    docs = {r["id"]: r["workspace_id"] for r in db_rows(acc, "SELECT id, workspace_id FROM extension_documents")}
    assert docs.pop("t1") == "team:x"
    assert list(docs.values()) == ["personal:u1"] and "d1" not in docs


def check_first_handoff(h, data_dir: Path):
    assert not local_db(h).exists()
    acc = account_db(h)
    assert [r["id"] for r in db_rows(acc, "SELECT id FROM requests")] == ["r1"]
    docs = {r["id"]: r for r in db_rows(acc, "SELECT * FROM extension_documents")}
    assert len(docs) == 3 and not ({"d1", "d1::body", "d2"} & set(docs))
    assert {r["workspace_id"] for r in docs.values()} == {"personal:u1"}
    page = next(i for i, r in docs.items() if r["record_type"] == "page" and r["parent_id"] is None)
    assert page + "::body" in docs
    assert next(r for r in docs.values() if r["parent_id"] is not None)["parent_id"] == page
    assert json.loads((data_dir / "device.json").read_text()) == {"lastUserId": "u1"}
    assert not (acc.parent / ".handoff-in-progress").exists()
    assert not Path(str(acc) + ".copying").exists()
    assert backups(h) == []


def test_first_handoff_moves_the_whole_file(seeded):
    h = seeded
    assert h.call("local_handoff_accept") == ZERO
    check_first_handoff(h, h.data_dir)
    assert h.call("local_handoff_status") == {"state": "NothingToOffer"}
    # The shared handle serves the moved file.
    assert h.call("local_handoff_decline") is None


def test_first_handoff_across_file_systems(start_host, tmp_path, cloud):
    if not Path("/dev/shm").is_dir() or os.stat("/dev/shm").st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("needs /dev/shm on another file system than the test folder")
    shm = Path(tempfile.mkdtemp(prefix="zolvet-handoff-", dir="/dev/shm"))
    try:
        users = tmp_path / "data" / "com.zolvet.app" / "users"
        users.mkdir(parents=True)
        (users / "_local").symlink_to(shm, target_is_directory=True)
        h = start_host(home=tmp_path)
        assert h.call("local_handoff_status") == {"state": "NotSignedIn"}
        db_exec(local_db(h), LOCAL_ROWS)
        sign_in(h, cloud)
        assert h.call("local_handoff_accept") == ZERO
        check_first_handoff(h, h.data_dir)
        assert os.stat(account_db(h)).st_mode & 0o777 == 0o600
        assert list(shm.iterdir()) == []
    finally:
        shutil.rmtree(shm, ignore_errors=True)


def test_a_cross_volume_first_handoff_never_waits_on_a_planted_fifo(start_host, tmp_path, cloud):
    # A FIFO where the copy's marker goes: the hand-off fails and keeps the
    # signed-out data where it is, instead of waiting for a reader for ever.
    if not Path("/dev/shm").is_dir() or os.stat("/dev/shm").st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("needs /dev/shm on another file system than the test folder")
    shm = Path(tempfile.mkdtemp(prefix="zolvet-handoff-", dir="/dev/shm"))
    try:
        users = tmp_path / "data" / "com.zolvet.app" / "users"
        users.mkdir(parents=True)
        (users / "_local").symlink_to(shm, target_is_directory=True)
        h = start_host(home=tmp_path)
        assert h.call("local_handoff_status") == {"state": "NotSignedIn"}
        db_exec(local_db(h), LOCAL_ROWS)
        sign_in(h, cloud)
        os.mkfifo(account_db(h).with_name("zolvet.db.copying"))
        assert "not a regular file" in h.error_of("local_handoff_accept", timeout=60)
        assert [r["id"] for r in db_rows(local_db(h), "SELECT id FROM requests")] == ["r1"]
    finally:
        shutil.rmtree(shm, ignore_errors=True)


STRACE = shutil.which("strace")
# Where a cross-volume first hand-off is stopped dead (kill -9 at the entry
# of a system call): the calls and the files they touch, under the data
# folder. Files of ours are removed by their folder's descriptor: a folder
# stands for the removals in it, a bare name for its removal in any folder.
STOPS = {
    "during the copy": ("sendfile,copy_file_range", ["users/u1/zolvet.db"]),
    "before the copy is marked whole": ("rename,renameat,renameat2", ["users/u1/zolvet.db.copying"]),
    "before the source is deleted": ("unlinkat", ["users/_local"]),
    "before the marker goes": ("unlinkat", ["zolvet.db.copied"]),
}


@pytest.mark.skipif(STRACE is None, reason="needs strace to stop the host at one system call")
@pytest.mark.parametrize("stop", list(STOPS))
def test_a_stopped_cross_volume_first_handoff_keeps_the_data_once(start_host, tmp_path, cloud, monkeypatch, stop):
    """After a stop at any step of the copy and the next start, the signed-out
    data is in exactly one place: the signed-out file (offered again) or the
    account's (re-keyed), never both and never neither."""
    if not Path("/dev/shm").is_dir() or os.stat("/dev/shm").st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("needs /dev/shm on another file system than the test folder")
    shm = Path(tempfile.mkdtemp(prefix="zolvet-handoff-", dir="/dev/shm"))
    try:
        data = tmp_path / "data" / "com.zolvet.app"
        (data / "users").mkdir(parents=True)
        (data / "users" / "_local").symlink_to(shm, target_is_directory=True)
        calls, files = STOPS[stop]
        args = ["-f", "-qq", "-o", "/dev/null", "-e", f"trace={calls}", "-e", f"inject={calls}:signal=KILL"]
        for name in files:
            args += ["-P", str(data / name) if "/" in name else name]
        host = conftest.HOST
        monkeypatch.setattr(conftest, "HOST", STRACE)
        # The leak check cannot stop the world of a traced process.
        h = start_host(home=tmp_path, args=[*args, "--", host], env={"ASAN_OPTIONS": "detect_leaks=0"})
        monkeypatch.setattr(conftest, "HOST", host)
        assert h.call("local_handoff_status") == {"state": "NotSignedIn"}
        db_exec(local_db(h), LOCAL_ROWS)
        sign_in(h, cloud)
        h.send("local_handoff_accept")
        assert h.proc.wait(timeout=120) in (-signal.SIGKILL, 128 + signal.SIGKILL)

        h2 = start_host(home=tmp_path)
        status = h2.call("local_handoff_status")
        holders = [p for p in (local_db(h2), account_db(h2))
                   if p.exists() and db_rows(p, "SELECT id FROM requests WHERE id = 'r1'")]
        assert len(holders) == 1, holders
        if holders[0] == local_db(h2):
            assert status == {"state": "Offered", "local_only_count": 6}
        else:
            assert status == {"state": "NothingToOffer"}
            check_first_handoff(h2, h2.data_dir)
        leftovers = [p.name for p in (account_db(h2).parent.iterdir()) if p.name.endswith((".copying", ".copied"))]
        assert leftovers == []
    finally:
        shutil.rmtree(shm, ignore_errors=True)


def test_a_merge_waits_for_writes_made_meanwhile(seeded):
    """10,000 signed-out requests merged while another command saves a
    preference every 20 ms: the merge waits for the write lock instead of
    failing on a read made before another commit."""
    h = seeded
    db_exec(local_db(h), """
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
      INSERT INTO requests (id, workspace_id, collection_id, data, sort_key, updated_at)
        SELECT 'q' || i, 'w1', 'c1', '{"i": ' || i || '}', 'k' || i, 5 FROM n;""")
    # One row of its own makes the account's database worth keeping: a merge.
    db_exec(account_db(h), "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, "
                           "updated_at) VALUES ('t1', 'team:x', 'notes', 'page', '{}', 1)")
    stop = threading.Event()
    accept = []
    writes = []

    def writer():
        # The only thread that sends once it runs: the accept goes out after
        # the first writes, and the writes go on while it runs.
        n = 0
        while not stop.is_set():
            msg = h.answer(h.send("workspace_db_set_pref", {"workspaceId": "w", "key": "k", "value": str(n)}))
            writes.append(msg)
            n += 1
            if n == 3:
                accept.append(h.send("local_handoff_accept"))
            stop.wait(0.02)

    t = threading.Thread(target=writer, daemon=True)
    t.start()
    try:
        while not accept:
            assert t.is_alive()
            stop.wait(0.01)
        msg = h.answer(accept[0], timeout=180)
    finally:
        stop.set()
        t.join(30)
    assert "ok" in msg, msg
    assert msg["ok"]["workspace_rows_merged"] == 10004
    assert db_rows(account_db(h), "SELECT COUNT(*) AS n FROM requests")[0]["n"] == 10001
    assert len(writes) > 3
    value = db_rows(account_db(h), "SELECT value FROM device_prefs WHERE workspace_id = 'w' AND key = 'k'")
    assert value and all("ok" in w for w in writes[:3])


def seed_long_merge(h):
    """200,000 signed-out requests (a merge that outlasts SQLite's busy wait)
    and one preference in the account to save beside it."""
    db_exec(local_db(h), """
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000)
      INSERT INTO requests (id, workspace_id, collection_id, data, sort_key, updated_at)
        SELECT 'q' || i, 'w1', 'c1', '{"i": ' || i || '}', 'k' || i, 5 FROM n;""")
    db_exec(account_db(h), "INSERT INTO device_prefs (workspace_id, key, value) VALUES ('w', 'k', 'start')")


def test_a_long_merge_never_fails_a_save_made_meanwhile(seeded):
    """200,000 signed-out requests, a merge that holds the account's file
    longer than SQLite's busy wait: every preference saved while it runs
    waits its turn and lands."""
    h = seeded
    seed_long_merge(h)
    accept = h.send("local_handoff_accept")
    writes = []
    done = threading.Event()
    answer = {}

    def wait_accept():
        answer["msg"] = h.answer(accept, timeout=600)
        done.set()

    waiter = threading.Thread(target=wait_accept, daemon=True)
    waiter.start()
    n = 0
    while not done.is_set():
        writes.append(h.answer(h.send("workspace_db_set_pref", {"workspaceId": "w", "key": "k", "value": str(n)}),
                               timeout=600))
        n += 1
        done.wait(0.1)
    waiter.join(30)
    msg = answer["msg"]
    assert "ok" in msg, msg
    assert msg["ok"]["workspace_rows_merged"] == 200004
    assert [w for w in writes if "ok" not in w] == []
    assert db_rows(account_db(h), "SELECT value FROM device_prefs WHERE workspace_id = 'w' AND key = 'k'") == [
        {"value": str(n - 1)}]


def test_end_of_input_cuts_a_long_merge_and_keeps_the_data_where_it_was(seeded, start_host, tmp_path):
    """200,000 signed-out requests in a merge when the input ends: the host
    ends within its bound, the hand-off and a save queued behind it hear
    that the program is closing, and the merge leaves nothing behind (no
    half copy, no marker), so the next start offers the same hand-off and
    accepts it."""
    h = seeded
    seed_long_merge(h)
    log = Path(f"{account_db(h)}-wal")
    before = log.stat().st_size if log.exists() else 0
    accept = h.send("local_handoff_accept")
    # Once the merge holds the database, its copies spill into the account's log.
    deadline = time.monotonic() + 600
    while not (log.exists() and log.stat().st_size > before + (8 << 20)):
        assert time.monotonic() < deadline and not h.answered(accept), "the merge never wrote"
        time.sleep(0.05)
    save = h.send("workspace_db_set_pref", {"workspaceId": "w", "key": "k", "value": "late"})
    started = time.monotonic()
    h.proc.stdin.close()
    assert h.proc.wait(60) == 0
    took = time.monotonic() - started
    h._reader.join(5)
    # The host's own limit is 2 s; the rest is slack for a loaded machine.
    assert took < 2.0 + 10.0, f"the host took {took:.1f} s to end"
    err = h.answer(accept, timeout=0)["err"]
    assert err.startswith("migrate failed (backup kept at ") and \
        err.endswith("): sync db closed: the program is closing"), err
    assert h.answer(save, timeout=0) == {"id": save, "err": "sync db closed: the program is closing"}
    acc = account_db(h)
    assert not (acc.parent / ".handoff-in-progress").exists()
    assert db_rows(acc, "SELECT COUNT(*) AS n FROM requests") == [{"n": 0}]
    assert db_rows(acc, "SELECT COUNT(*) AS n FROM outbox") == [{"n": 0}]
    assert db_rows(acc, "SELECT value FROM device_prefs WHERE workspace_id = 'w'") == [{"value": "start"}]
    assert db_rows(acc, "SELECT key FROM device_prefs WHERE workspace_id = 'personal:u1'") == []
    assert db_rows(local_db(h), "SELECT COUNT(*) AS n FROM requests") == [{"n": 200001}]

    h2 = start_host(home=tmp_path)
    assert h2.call("local_handoff_status") == {"state": "Offered", "local_only_count": 200006}
    report = h2.call("local_handoff_accept", timeout=600)
    assert report["workspace_rows_merged"] == 200004
    assert db_rows(acc, "SELECT COUNT(*) AS n FROM requests") == [{"n": 200001}]


def test_account_with_other_data_is_merged_not_replaced(seeded):
    """A team document and an unpushed outbox entry make the account's file
    worth keeping: the hand-off merges instead of deleting it."""
    h = seeded
    db_exec(account_db(h), """
      INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, updated_at)
        VALUES ('t1', 'team:x', 'notes', 'page', '{}', 1);
      INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at)
        VALUES ('team:x', 'extension_documents', 't1', 'upsert', '{"set":{},"unset":[]}', 1);""")
    report = h.call("local_handoff_accept")
    assert report == {"workspace_rows_merged": 4, "personal_docs_merged": 3, "id_collisions_rekeyed": 0,
                      "vault_left_orphaned_in_local": False}
    acc = account_db(h)
    assert db_rows(acc, "SELECT id FROM extension_documents WHERE id = 't1'") == [{"id": "t1"}]
    assert local_db(h).exists()
    assert len(backups(h)) == 1


def test_merge_copies_once_with_backup_and_markers(seeded):
    h = seeded
    acc = account_db(h)
    # The account already holds a row named like a local one.
    db_exec(acc, "INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('c1', 'wx', '{}', 1);")
    report = h.call("local_handoff_accept")
    # The tombstone c9 is copied too (it is not offered, but nothing is lost).
    assert report == {"workspace_rows_merged": 4, "personal_docs_merged": 3, "id_collisions_rekeyed": 1,
                      "vault_left_orphaned_in_local": False}
    assert list(report) == list(ZERO)
    markers = {r["key"]: r["value"] for r in db_rows(
        acc, "SELECT key, value FROM device_prefs WHERE workspace_id = 'personal:u1'")}
    assert len(markers) == 7
    local_markers = {r["key"]: r["value"] for r in db_rows(
        local_db(h), "SELECT key, value FROM device_prefs WHERE workspace_id = 'personal:u1'")}
    assert local_markers == markers
    new = {k.split(":", 2)[2]: v for k, v in markers.items()}
    assert new["d1::body"] == new["d1"] + "::body"
    # The original c1 is untouched; the copy of r1 points at the copy of c1.
    assert db_rows(acc, "SELECT workspace_id FROM collections WHERE id = 'c1'") == [{"workspace_id": "wx"}]
    r1 = db_rows(acc, "SELECT * FROM requests WHERE id = ?", new["r1"])[0]
    assert (r1["workspace_id"], r1["collection_id"], r1["version"], r1["server_seq"]) == \
        (new["w1"], new["c1"], 1, None)
    assert r1["data"] == json.dumps({"b": [1, new["c1"]], "a": "x"}, separators=(",", ":"))
    w1 = db_rows(acc, "SELECT data FROM workspaces WHERE id = ?", new["w1"])[0]
    assert w1["data"] == '{"k": 1}'  # byte for byte when nothing was re-keyed
    d2 = db_rows(acc, "SELECT * FROM extension_documents WHERE id = ?", new["d2"])[0]
    assert (d2["workspace_id"], d2["parent_id"]) == ("personal:u1", new["d1"])
    outbox = db_rows(acc, "SELECT * FROM outbox ORDER BY seq")
    assert len(outbox) == 7
    assert {(o["entity_type"], o["entity_id"]) for o in outbox} == {
        (k.split(":", 2)[1], v) for k, v in markers.items()}
    by_id = {o["entity_id"]: o for o in outbox}
    assert by_id[new["w1"]]["workspace_id"] == new["w1"]
    assert by_id[new["w1"]]["fields"] == '{"set":{"name":"Home"},"unset":[]}'
    assert json.loads(by_id[new["d2"]]["fields"]) == {"set": {"extension_id": "notes", "record_type": "page",
                                                              "parent_uid": new["d1"], "sort_key": "c"}, "unset": []}
    assert all(o["op"] == "upsert" and o["base_version"] is None for o in outbox)
    # The backup holds the account folder as it was, marker included.
    [backup] = backups(h)
    folder = h.data_dir / "backups" / "u1" / "local-handoff" / backup
    assert (folder / ".handoff-in-progress").exists() and (folder / "zolvet.db").exists()
    assert os.stat(folder).st_mode & 0o777 == 0o700
    assert not (acc.parent / ".handoff-in-progress").exists()

    # Nothing is offered or copied twice.
    assert h.call("local_handoff_status") == {"state": "NothingToOffer"}
    assert h.call("local_handoff_accept") == ZERO
    assert backups(h) == [backup]
    assert len(db_rows(acc, "SELECT seq FROM outbox")) == 7


def test_backup_keeps_links_as_links(seeded, tmp_path):
    h = seeded
    acc = account_db(h)
    db_exec(acc, "INSERT INTO workspaces (id, name, updated_at) VALUES ('mine', 'M', 1);")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("not the account's")
    (acc.parent / "to-folder").symlink_to(outside, target_is_directory=True)
    (acc.parent / "to-file").symlink_to(outside / "secret.txt")
    h.call("local_handoff_accept")
    [backup] = backups(h)
    folder = h.data_dir / "backups" / "u1" / "local-handoff" / backup
    assert (folder / "to-folder").is_symlink() and (folder / "to-file").is_symlink()
    assert os.readlink(folder / "to-file") == str(outside / "secret.txt")


def test_failed_verification_keeps_backup_and_commit(seeded):
    h = seeded
    acc = account_db(h)
    # Something in the account's file changes every request it receives: the
    # copy no longer equals its local row.
    db_exec(acc, """
      INSERT INTO workspaces (id, name, updated_at) VALUES ('mine', 'M', 1);
      CREATE TRIGGER tamper AFTER INSERT ON requests BEGIN
        UPDATE requests SET sort_key = 'tampered' WHERE id = NEW.id;
      END;""")
    err = h.error_of("local_handoff_accept")
    [backup] = backups(h)
    folder = h.data_dir / "backups" / "u1" / "local-handoff" / backup
    assert err.startswith(f"verify failed (backup kept at {folder}): verify_merge: adopted requests row r1 ")
    assert err.endswith("differs from local's copy by more than the re-key (column sort_key)")
    assert (folder / "zolvet.db").exists()
    assert not (acc.parent / ".handoff-in-progress").exists()
    # The merge stays committed; a second accept finds nothing left.
    assert len(db_rows(acc, "SELECT id FROM requests")) == 1
    assert h.call("local_handoff_accept") == ZERO


def test_accept_and_decline_never_interleave_with_switches(seeded, cloud):
    """Sign-out, accept and decline hold one lock in turn: each sees the
    account either before or after the switch, never in between."""
    h = seeded
    acc = account_db(h)
    db_exec(acc, "INSERT INTO workspaces (id, name, updated_at) VALUES ('mine', 'M', 1);")
    accept = h.send("local_handoff_accept")
    out = h.send("sync_set_auth", {})
    decline = h.send("local_handoff_decline")
    assert h.answer(out, 60) == {"id": out, "ok": None}
    accepted = h.answer(accept, 60)
    declined = h.answer(decline, 60)
    if "ok" in accepted:
        assert accepted["ok"]["workspace_rows_merged"] == 4, accepted
        assert len(db_rows(acc, "SELECT id FROM requests")) == 1
        assert backups(h) and not (acc.parent / ".handoff-in-progress").exists()
    else:
        assert accepted["err"] == "local_handoff_accept called while not signed in"
        assert db_rows(acc, "SELECT id FROM requests") == []
    if "ok" in declined:
        assert db_rows(acc, "SELECT value FROM device_prefs WHERE key = 'local_handoff_declined'") == [{"value": "1"}]
    else:
        assert declined["err"] == "local_handoff_decline called while not signed in"
    assert h.call("local_handoff_status") == {"state": "NotSignedIn"}
    # Signed in again, the offer reflects exactly what happened.
    sign_in(h, cloud)
    expected = {"state": "Declined"} if "ok" in declined else \
        {"state": "NothingToOffer"} if "ok" in accepted else {"state": "Offered", "local_only_count": 6}
    assert h.call("local_handoff_status") == expected


def test_interrupted_first_handoff_resumes_at_start(start_host, tmp_path, cloud):
    """A stop after the file moved: the next start re-keys the signed-out
    documents, writes device.json and removes the marker."""
    h = start_host(home=tmp_path)
    sign_in(h, cloud)
    db_exec(account_db(h), LOCAL_ROWS)
    h.close()
    (account_db(h).parent / ".handoff-in-progress").touch()
    (h.data_dir / "device.json").write_text('{"lastUserId": "u1"}')
    h2 = start_host(home=tmp_path)
    # device.json names u1, whose database start-up opened.
    assert h2.call("local_handoff_status") == {"state": "NothingToOffer"}
    assert not (account_db(h2).parent / ".handoff-in-progress").exists()
    docs = db_rows(account_db(h2), "SELECT id, workspace_id FROM extension_documents")
    assert len(docs) == 3 and {d["workspace_id"] for d in docs} == {"personal:u1"}
    assert not {"d1", "d2"} & {d["id"] for d in docs}


def test_encrypted_account_is_never_replaced(seeded):
    """The hand-off does not key its own connections: accepting into an
    encrypted account fails at its first read and changes nothing."""
    h = seeded
    h.call("sync_encryption_enable", {"passphrase": "correct horse battery"}, timeout=120)
    acc = account_db(h)
    err = h.error_of("local_handoff_accept", timeout=120)
    assert "file is not a database" in err, err
    assert local_db(h).exists()
    assert (acc.parent / "zolvet.db.keyparams").exists()
    assert not (acc.parent / ".handoff-in-progress").exists()
    assert backups(h) == []
