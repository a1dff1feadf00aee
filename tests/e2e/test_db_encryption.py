"""Optional encryption of the account database, driven through zolvet-host
and checked with the plain sqlite3 tool."""
import os
import shutil
import signal
import sqlite3
import subprocess

import pytest

import conftest

COUNTED = ["workspaces", "collections", "requests", "environments", "variable_scopes", "schema_folders",
           "schema_items", "extension_documents", "vault_items", "vault_device", "vault_incoming", "outbox",
           "sync_state", "device_prefs", "workspace_migrations", "schema_migrations"]
CHOICES = {"op": "upsert", "target": "cloud", "source": "pull"}
PASSPHRASE = "8chars-ok"


def db_path(host):
    return host.data_dir / "users" / "_local" / "zolvet.db"


def fill_every_table(path, rows=1500):
    """Puts `rows` rows into each counted table (schema_migrations keeps its own)."""
    con = sqlite3.connect(path)
    for table in COUNTED[:-1]:
        cols = con.execute(f"PRAGMA table_info({table})").fetchall()
        names = [c[1] for c in cols]
        values = []
        for i in range(rows):
            row = []
            for _, name, ctype, _, _, _ in cols:
                if name in CHOICES:
                    row.append(CHOICES[name])
                elif "INT" in (ctype or "").upper():
                    row.append(i)
                elif "REAL" in (ctype or "").upper():
                    row.append(i + 0.5)
                elif "BLOB" in (ctype or "").upper():
                    row.append(bytes([i % 256]) * 4)
                else:
                    row.append(f"{table}-{name}-{i}")
            values.append(row)
        marks = ",".join("?" * len(names))
        con.executemany(f"INSERT INTO {table} ({','.join(names)}) VALUES ({marks})", values)
    con.commit()
    counts = {t: con.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in COUNTED}
    con.close()
    return counts


def sqlite3_tool(path, sql):
    return subprocess.run(["sqlite3", str(path), sql], capture_output=True, text=True)


def plaintext_databases(root):
    found = []
    for folder, _, files in os.walk(root):
        for name in files:
            p = os.path.join(folder, name)
            if os.path.islink(p):
                continue
            with open(p, "rb") as f:
                if f.read(16) == b"SQLite format 3\x00":
                    found.append(p)
    return found


@pytest.fixture
def filled(start_host, tmp_path):
    h = start_host()
    assert h.call("sync_encryption_status") == {"enabled": False, "locked": False}
    h.close()
    counts = fill_every_table(db_path(h))
    return counts


def test_enable_lock_unlock_disable_keeps_every_row(filled, start_host, tmp_path):
    h = start_host()
    assert h.error_of("sync_encryption_enable", {"passphrase": "7chars!"}) == "passphrase must be at least 8 characters"
    assert h.call("sync_encryption_status") == {"enabled": False, "locked": False}

    phrase = h.call("sync_encryption_enable", {"passphrase": PASSPHRASE}, timeout=120)
    words = phrase.split(" ")
    assert len(words) == 12 and all(w.islower() for w in words)
    assert h.call("sync_encryption_status") == {"enabled": True, "locked": False}
    assert h.error_of("sync_encryption_enable", {"passphrase": PASSPHRASE}) == "encryption is already enabled"

    path = db_path(h)
    out = sqlite3_tool(path, "SELECT COUNT(*) FROM sqlite_master")
    assert out.returncode != 0 and "not a database" in out.stderr
    assert plaintext_databases(h.data_dir) == []

    assert h.call("workspace_db_set_pref", {"workspaceId": "w", "key": "k", "value": "v"}) is None
    assert h.call("sync_lock") is None
    assert h.call("sync_encryption_status") == {"enabled": True, "locked": True}
    # While locked, every user of the account database is refused.
    assert h.error_of("workspace_db_get_pref", {"workspaceId": "w", "key": "k"}) == \
        "sync db unavailable (failed to open or locked)"
    assert h.error_of("sync_unlock", {"secret": "wrong secret"}) == "incorrect passphrase or recovery phrase"
    assert h.call("sync_unlock", {"secret": "  " + "   ".join(w.upper() for w in words) + "\n"}, timeout=60) is None
    assert h.call("sync_encryption_status") == {"enabled": True, "locked": False}
    assert h.call("workspace_db_get_pref", {"workspaceId": "w", "key": "k"}) == "v"
    # Already unlocked: the secret is not even checked.
    assert h.call("sync_unlock", {"secret": "anything"}) is None
    h.close()

    # A fresh start finds the database encrypted and locked.
    h = start_host()
    assert h.wait_event("sync:locked")["payload"] == {}
    assert h.call("sync_encryption_status") == {"enabled": True, "locked": True}
    assert h.call("sync_unlock", {"secret": PASSPHRASE}, timeout=60) is None
    assert h.call("sync_lock") is None
    # Disable works while locked, with the recovery phrase.
    assert h.call("sync_encryption_disable", {"passphrase": phrase}, timeout=120) is None
    assert h.call("sync_encryption_status") == {"enabled": False, "locked": False}
    assert not (path.parent / "zolvet.db.keyparams").exists()
    h.close()

    con = sqlite3.connect(path)
    after = {t: con.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0] for t in COUNTED}
    con.close()
    assert after == dict(filled, device_prefs=filled["device_prefs"] + 1)  # plus the preference set above
    backups = os.listdir(path.parent / "backups")
    assert len(backups) == 1 and backups[0].startswith("encryption-disable-")


def test_plaintext_left_by_an_interrupted_rewrite_is_cleared(start_host):
    h = start_host()
    h.call("sync_encryption_enable", {"passphrase": PASSPHRASE}, timeout=120)
    h.close()
    folder = db_path(h).parent

    def leave_plaintext(ms):
        # As a kill right after an enable's swap leaves it (the backup of the
        # plain file), plus a disable's temporary file that was never renamed.
        backup = folder / "backups" / f"encryption-enable-{ms}"
        backup.mkdir(parents=True)
        for target in (backup / "zolvet.db", folder / "zolvet.db.rewrite-tmp"):
            con = sqlite3.connect(target)
            con.execute("CREATE TABLE t (secret TEXT)")
            con.commit()
            con.close()
        assert len(plaintext_databases(h.data_dir)) == 2

    leave_plaintext(1)
    h = start_host()
    assert h.wait_event("sync:locked")["payload"] == {}
    assert plaintext_databases(h.data_dir) == []
    # Leftovers found later are cleared by the next encryption command.
    leave_plaintext(2)
    assert h.call("sync_unlock", {"secret": PASSPHRASE}, timeout=60) is None
    assert plaintext_databases(h.data_dir) == []
    assert h.call("sync_encryption_status") == {"enabled": True, "locked": False}
    h.close()


def test_lock_and_disable_refuse_a_plain_database(host):
    assert host.error_of("sync_lock") == "encryption is not enabled"
    assert host.error_of("sync_unlock", {"secret": "x"}) == "encryption is not enabled"
    assert host.error_of("sync_encryption_disable", {"passphrase": "x"}) == "encryption is not enabled"
    assert host.error_of("sync_encryption_enable", {}) == \
        "invalid args `passphrase` for command `sync_encryption_enable`: command sync_encryption_enable missing required key passphrase"


STRACE = shutil.which("strace")


@pytest.mark.skipif(STRACE is None, reason="needs strace to stop the host at one system call")
def test_enables_killed_once_their_working_copy_is_whole_leave_no_copy(filled, start_host, tmp_path, monkeypatch):
    db = tmp_path / "data" / "com.zolvet.app" / "users" / "_local" / "zolvet.db"
    size = db.stat().st_size
    # The rewrite makes its output file right after the working copy is whole:
    # stopped dead there, twice, each run leaves a whole copy of the database.
    stop = ["-f", "-qq", "-o", "/dev/null", "-e", "trace=openat", "-e", "inject=openat:signal=KILL",
            "-P", f"{db}.rewrite-tmp"]
    host = conftest.HOST
    for _ in range(2):
        monkeypatch.setattr(conftest, "HOST", STRACE)
        # The leak check cannot stop the world of a traced process.
        h = start_host(args=[*stop, "--", host], env={"ASAN_OPTIONS": "detect_leaks=0"})
        monkeypatch.setattr(conftest, "HOST", host)
        h.send("sync_encryption_enable", {"passphrase": PASSPHRASE})
        assert h.proc.wait(timeout=300) in (-signal.SIGKILL, 128 + signal.SIGKILL)
        stages = [p for p in db.parent.iterdir() if "-encryption-enable-stage-" in p.name]
        assert stages and (stages[0] / "zolvet.db").stat().st_size == size
    h = start_host()
    assert h.call("sync_encryption_status") == {"enabled": False, "locked": False}
    assert [p.name for p in db.parent.iterdir() if "-stage-" in p.name] == []
    assert h.call("workspace_db_get_pref", {"workspaceId": "w", "key": "k"}) is None
