"""A cached SSH command session serves its connection only while the saved
connection still names the server and credential it was opened with, and
none outlives the vault's lock. Two sshd tell by the port in $SSH_CONNECTION
where a command ran."""
import time

import pytest

from ftp_fixtures import SSH_USER, Sshd, accept_next_prompt
from vault_fixtures import PASSPHRASE, bootstrap


@pytest.fixture
def servers(tmp_path):
    a, b = Sshd(tmp_path / "a"), Sshd(tmp_path / "b")
    yield a, b
    a.stop()
    b.stop()


def item_data(server):
    return {"host": "127.0.0.1", "port": server.port, "username": SSH_USER, "privateKey": server.key}


def put(host, server, item_id=None):
    item = {"type": "sftp", "name": "prod", "data": item_data(server)}
    if item_id:
        item["id"] = item_id
    return host.call("vault_put_item", {"item": item})["id"]


def trust(host, server, item_id):
    call = host.send("ssh_term_open", {"connId": item_id, "cols": 80, "rows": 24})
    accept_next_prompt(host, server)
    host.call("ssh_term_close", {"termId": host.answer(call)["ok"]["termId"]})


def server_port(host, item_id):
    out = host.call("ssh_term_exec", {"connId": item_id, "command": "echo $SSH_CONNECTION"}, timeout=60)
    assert out["exitCode"] == 0, out
    return int(out["stdout"].split()[3])


def wait_until(predicate, what, limit=60):
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def test_the_cached_session_follows_the_saved_connection(host, servers):
    a, b = servers
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    item = put(host, a)
    trust(host, a, item)
    put(host, b, item)
    trust(host, b, item)
    put(host, a, item)

    assert server_port(host, item) == a.port
    # The edit names B: the session cached on A is not used.
    put(host, b, item)
    assert server_port(host, item) == b.port
    # Another credential for the same server: a new session too (the old
    # one's sshd session ends with it).
    first = host.call("ssh_term_exec", {"connId": item, "command": "echo $PPID"}, timeout=60)["stdout"]
    host.call("vault_put_item", {"item": {"id": item, "type": "sftp", "name": "prod",
                                          "data": {**item_data(b), "privateKey": b.locked_key,
                                                   "passphrase": "pass"}}})
    assert host.call("ssh_term_exec", {"connId": item, "command": "echo $PPID"}, timeout=60)["stdout"] != first

    # Deleted: nothing runs.
    host.call("vault_delete_item", {"id": item})
    err = host.error_of("ssh_term_exec", {"connId": item, "command": "echo ran"}, timeout=60)
    assert "ran" not in err


def test_a_vault_lock_ends_the_cached_sessions(host, servers):
    a, _ = servers
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    item = put(host, a)
    trust(host, a, item)
    wait_until(lambda: a.descendants() == [], "the terminal's sshd session did not end")
    assert server_port(host, item) == a.port
    assert a.descendants() != []
    host.call("vault_lock")
    # The server sees the session go, without another command.
    wait_until(lambda: a.descendants() == [], "the cached session outlived the lock")
    assert host.error_of("ssh_term_exec", {"connId": item, "command": "echo ran"}, timeout=60) == "vault_locked"
    # Unlocked again, the connection works as before.
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    assert server_port(host, item) == a.port
