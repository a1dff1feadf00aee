"""Texts a peer sends in a legacy encoding (Latin-1 here) reach answers and
errors as valid UTF-8, each invalid byte shown as U+FFFD: scripted FTP, git,
PostgreSQL and MySQL servers on 127.0.0.1 through zolvet-host."""
import os
import struct
import subprocess

import pytest

from conftest import HostError
from ftp_fixtures import hostile_peer, read_line  # noqa: F401
from git_fixtures import GIT_ENV, git_daemon, make_bare, mirror_path  # noqa: F401

REFUSED = b"Acc\xe8s refus\xe9"
SHOWN = "Acc\ufffds refus\ufffd"


def answer_once(reply):
    """A peer that reads what the client sends first, answers `reply` and
    waits for the client to close (no reset that could drop the reply)."""
    def script(conn):
        conn.recv(4096)
        conn.sendall(reply)
        while conn.recv(4096):
            pass
    return script


def speak_first(reply):
    """A peer that answers `reply` before the client says anything (a MySQL
    server's first packet), then waits for the client to close."""
    def script(conn):
        conn.sendall(reply)
        while conn.recv(4096):
            pass
    return script


def ftp_script(answers):
    def script(conn):
        conn.sendall(b"220 hi\r\n")
        while True:
            line = read_line(conn)
            verb = line.split(" ")[0]
            conn.sendall(answers.get(verb, b"200 ok") + b"\r\n")
    return script


def pkt_line(payload):
    return b"%04x" % (len(payload) + 4) + payload


def postgres_refusal(message):
    fields = b"SFATAL\0VFATAL\0C28P01\0M" + message + b"\0\0"
    return b"E" + struct.pack("!I", len(fields) + 4) + fields


def mysql_refusal(message):
    payload = b"\xff" + struct.pack("<H", 1045) + message
    return struct.pack("<I", len(payload))[:3] + b"\0" + payload


def outcome(host, cmd, args):
    try:
        return host.call(cmd, args, timeout=60)
    except HostError as e:
        return e.value


def ftp_args(peer, conn_id):
    return {"connId": conn_id, "protocol": "ftp", "host": "127.0.0.1", "port": peer.port, "username": "u",
            "password": "p"}


def test_latin1_texts_from_peers_become_valid_utf8(host, hostile_peer):
    refusing_ftp = hostile_peer(ftp_script({"USER": b"331 pw", "PASS": b"530 " + REFUSED}))
    latin1_ftp = hostile_peer(ftp_script({"USER": b"230 in", "PWD": b'257 "/caf\xe9"', "MKD": b"550 \xe9chec " + REFUSED}))
    git_peer = hostile_peer(answer_once(pkt_line(b"ERR " + REFUSED.lower() + b"\n")))
    pg = hostile_peer(answer_once(postgres_refusal(b"authentification par mot de passe " + REFUSED)))
    my = hostile_peer(speak_first(mysql_refusal(REFUSED)))
    repo = mirror_path(host)
    host.call("git_init_or_open", {"repoPath": repo, "branch": None})
    host.call("git_set_remote", {"repoPath": repo, "name": "origin", "url": f"git://127.0.0.1:{git_peer.port}/r.git"})
    db_config = {"host": "127.0.0.1", "user": "u", "password": "p", "database": "d", "sslMode": "disable"}
    shown = SHOWN.lower()
    roads = [
        ("ftp_connect", ftp_args(refusing_ftp, "refused"), SHOWN),
        ("ftp_connect", ftp_args(latin1_ftp, "latin1"), {"home": "/caf\ufffd"}),
        ("ftp_mkdir", {"connId": "latin1", "path": "/x"}, "\ufffdchec " + SHOWN),
        ("git_fetch", {"repoPath": repo}, "remote error: " + shown),
        ("git_clone", {"repoPath": mirror_path(host, "clone"), "url": f"git://127.0.0.1:{git_peer.port}/r.git"},
         "remote error: " + shown),
        ("db_postgres_connect", {"extensionId": "e", "connId": "p", "config": {**db_config, "port": pg.port}},
         "error returned from database: authentification par mot de passe " + SHOWN),
        ("db_mysql_connect", {"extensionId": "e", "connId": "m", "config": {**db_config, "port": my.port}}, SHOWN),
    ]
    wrong = []
    for cmd, args, expected in roads:
        got = outcome(host, cmd, args)
        if isinstance(expected, dict):
            held = isinstance(got, dict) and {k: got.get(k) for k in expected} == expected
        else:
            held = isinstance(got, str) and expected in got
        if not held:
            wrong.append((cmd, got))
    assert wrong == []


def test_names_in_a_database_files_schema_become_valid_utf8(host, tmp_path):
    # A file's schema holds whatever bytes its writer put there.
    import sqlite3
    path = tmp_path / "latin1.db"
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE t(x INT NOT NULL)")
    db.execute("PRAGMA writable_schema = ON")
    db.execute("UPDATE sqlite_master SET sql = CAST(? AS TEXT) WHERE name = 't'", (b"CREATE TABLE t(caf\xe9 INT NOT NULL)",))
    db.commit()
    db.close()
    host.call("db_sqlite_connect", {"extensionId": "e", "connId": "s", "config": {"path": str(path)}})
    args = {"extensionId": "e", "connId": "s", "params": []}
    assert host.call("db_sqlite_query", {**args, "sql": "SELECT * FROM t"})["columns"] == ["caf\ufffd"]
    assert outcome(host, "db_sqlite_query", {**args, "sql": "INSERT INTO t VALUES (NULL)"}) == \
        "NOT NULL constraint failed: t.caf\ufffd"


def test_a_remotes_branch_name_becomes_valid_utf8(host, git_daemon):
    # A ref name holds whatever bytes its writer chose; the clone answers the branch it checked out.
    bare = make_bare(git_daemon.root, "latin1", {"a.txt": "a"})
    env = {**os.environ, **GIT_ENV}
    subprocess.run([b"git", b"branch", b"caf\xe9", b"main"], cwd=bare, env=env, check=True)
    subprocess.run([b"git", b"symbolic-ref", b"HEAD", b"refs/heads/caf\xe9"], cwd=bare, env=env, check=True)
    assert outcome(host, "git_clone", {"repoPath": mirror_path(host), "url": git_daemon.url("latin1")}) == \
        "caf\ufffd"


def test_an_sftp_home_that_is_not_utf8_becomes_valid_utf8(host, tmp_path):
    # The server's start folder is reached through an ASCII link, so the
    # server's own answer to where the session stands is the only Latin-1 text.
    import pwd
    import tempfile
    from ftp_fixtures import SFTP_USER, Sshd, accept_next_prompt
    user = pwd.getpwnam(SFTP_USER)
    outer = tempfile.mkdtemp(prefix="zolvet-latin1-")
    os.chmod(outer, 0o755)
    home = os.path.join(os.fsencode(outer), b"caf\xe9")
    os.mkdir(home)
    os.chown(home, user.pw_uid, user.pw_gid)
    os.symlink(home, os.path.join(outer, "start"))
    server = Sshd(tmp_path / "sshd", extra=f"Match User {SFTP_USER}\n  ForceCommand internal-sftp -d {outer}/start")
    try:
        call = host.send("ftp_connect", server.connect_args())
        accept_next_prompt(host, server)
        msg = host.answer(call, timeout=60)
        assert msg.get("ok") == {"home": f"{outer}/caf\ufffd"}, msg
    finally:
        server.stop()
        os.unlink(os.path.join(outer, "start"))
        os.rmdir(home)
        os.rmdir(outer)
