"""Reads of the account database answer beside a write that waits for
another program's write lock, from the moment the database is open: after
start-up, encryption, a lock and unlock, and a switch, without a first read
having come before."""
import fcntl
import os
from pathlib import Path

from cloud_fixtures import cloud  # noqa: F401  (fixture)

LOCAL_DB = Path("data") / "com.zolvet.app" / "users" / "_local" / "zolvet.db"
PASSPHRASE = "8chars-ok"
# SQLite's write lock of a database in WAL mode: one byte of its -shm file.
WAL_WRITE_LOCK = 120


class WriteLock:
    """Another program holding the database's write lock, as SQLite takes it."""

    def __init__(self, db: Path):
        self.fd = os.open(f"{db}-shm", os.O_RDWR)
        fcntl.lockf(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, WAL_WRITE_LOCK, os.SEEK_SET)

    def release(self):
        fcntl.lockf(self.fd, fcntl.LOCK_UN, 1, WAL_WRITE_LOCK, os.SEEK_SET)
        os.close(self.fd)


def reads_answer_beside_a_waiting_write(h, db: Path, value):
    lock = WriteLock(db)
    try:
        write = h.send("workspace_db_set_pref", {"workspaceId": "w", "key": "later", "value": "x"})
        assert h.call("workspace_db_get_pref", {"workspaceId": "w", "key": "k"}) == value
        h.call("extension_records_list", {"workspaceId": "w", "extensionId": "e"})
        assert h.call("workspace_db_outbox_max_seq", {"workspaceId": "w"}) == 0
        assert not h.answered(write)
    finally:
        lock.release()
    assert "ok" in h.answer(write)


def two_writes(h):
    h.call("workspace_db_set_pref", {"workspaceId": "w", "key": "k", "value": "v"})
    h.call("workspace_db_set_pref", {"workspaceId": "w", "key": "k2", "value": "v2"})


def test_on_a_new_host(start_host, tmp_path):
    h = start_host(home=tmp_path)
    two_writes(h)
    reads_answer_beside_a_waiting_write(h, tmp_path / LOCAL_DB, "v")


def test_after_each_change_of_the_encryption(start_host, tmp_path):
    h = start_host(home=tmp_path)
    two_writes(h)
    db = tmp_path / LOCAL_DB
    h.call("sync_encryption_enable", {"passphrase": PASSPHRASE}, timeout=120)
    reads_answer_beside_a_waiting_write(h, db, "v")
    h.call("sync_lock")
    h.call("sync_unlock", {"secret": PASSPHRASE}, timeout=120)
    reads_answer_beside_a_waiting_write(h, db, "v")
    h.call("sync_encryption_disable", {"passphrase": PASSPHRASE}, timeout=120)
    reads_answer_beside_a_waiting_write(h, db, "v")


def test_after_a_switch(start_host, tmp_path, cloud):  # noqa: F811
    h = start_host(home=tmp_path)
    h.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev1", "userId": "u1"})
    h.wait_event("sync:db-switched")
    h.call("workspace_db_set_pref", {"workspaceId": "w", "key": "k", "value": "u1's"})
    reads_answer_beside_a_waiting_write(h, tmp_path / "data" / "com.zolvet.app" / "users" / "u1" / "zolvet.db",
                                        "u1's")


def test_after_a_switch_that_failed(start_host, tmp_path, cloud):  # noqa: F811
    h = start_host(home=tmp_path)
    two_writes(h)
    # u2's folder cannot be made: the switch fails and the signed-out
    # database stays open.
    users = tmp_path / "data" / "com.zolvet.app" / "users"
    (users / "u2").write_text("not a folder")
    assert "Not a directory" in h.error_of("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev1",
                                                             "userId": "u2"})
    reads_answer_beside_a_waiting_write(h, tmp_path / LOCAL_DB, "v")
