"""One-shot SSH commands on saved connections through zolvet-host against
OpenSSH's sshd: both streams and the exit status, the output cap, the
deadline, and the cached session (one login, and a lost one replaced)."""
import os
import signal
import time

import pytest

from ftp_fixtures import SSH_USER, accept_next_prompt, sshd  # noqa: F401
from vault_fixtures import PASSPHRASE, bootstrap


@pytest.fixture
def vault(host):
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    return host


@pytest.fixture
def conn(vault, sshd):
    """A saved connection whose host key is already trusted."""
    item = vault.call("vault_put_item", {"item": {"type": "sftp", "name": "c", "data": {
        "host": "127.0.0.1", "port": sshd.port, "username": SSH_USER, "privateKey": sshd.key}}})["id"]
    call = vault.send("ssh_term_open", {"connId": item, "cols": 80, "rows": 24})
    accept_next_prompt(vault, sshd)
    vault.call("ssh_term_close", {"termId": vault.answer(call)["ok"]["termId"]})
    return item


def run(host, conn_id, command, **extra):
    return host.call("ssh_term_exec", {"connId": conn_id, "command": command, **extra}, timeout=60)


def test_agent_mode_never_asks(vault, sshd):
    item = vault.call("vault_put_item", {"item": {"type": "sftp", "name": "c", "data": {
        "host": "127.0.0.1", "port": sshd.port, "username": SSH_USER, "privateKey": sshd.key}}})["id"]
    err = vault.error_of("ssh_term_exec", {"connId": item, "command": "true"})
    assert err.startswith("HOST_KEY_"), err
    assert vault.events("ssh:host_key_prompt") == []


def test_streams_exit_status_and_event(vault, conn):
    out = run(vault, conn, "echo out; echo err >&2; exit 7")
    assert out == {"stdout": "out\n", "stderr": "err\n", "exitCode": 7}
    ev = vault.wait_event("ssh-term-ai-exec")["payload"]
    assert list(ev) == ["connId", "command", "stdout", "stderr", "exitCode"]
    assert ev == {"connId": conn, "command": "echo out; echo err >&2; exit 7", **out}
    assert run(vault, conn, "exit 3") == {"stdout": "", "stderr": "", "exitCode": 3}

    big = run(vault, conn, "head -c 300000 /dev/zero | tr '\\0' a; echo done >&2")
    assert big["stdout"] == "a" * 262144 + "\n[output truncated at 256 KB]"
    assert big["stderr"] == "done\n" and big["exitCode"] == 0


def test_deadline_keeps_the_session_and_one_login_serves_many(vault, conn, sshd):
    first = run(vault, conn, "echo $PPID")["stdout"]
    started = time.monotonic()
    out = run(vault, conn, "sleep 100", timeoutSecs=2)
    assert 1.5 < time.monotonic() - started < 10
    assert out["exitCode"] == -1 and out["stdout"] == ""
    assert out["stderr"] == ("\n[timed out after 2 s \u2014 the command was started once and may still be running "
                             "on the server; it was not run again]")
    # The same connection (the same sshd session process) answers again.
    assert run(vault, conn, "echo $PPID")["stdout"] == first

    # The server's side of the cached session dies: the command runs once on a new one.
    for pid in sshd.descendants():
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    again = run(vault, conn, "echo $PPID")
    assert again["exitCode"] == 0 and again["stdout"] != first

    assert vault.call("ssh_exec_disconnect", {"connId": conn}) is None
    assert vault.call("ssh_exec_disconnect", {"connId": "nothing"}) is None
    assert run(vault, conn, "echo $PPID")["stdout"] != again["stdout"]


def test_a_server_that_never_speaks_costs_one_bounded_call(vault):
    import socket
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    try:
        item = vault.call("vault_put_item", {"item": {"type": "sftp", "name": "c", "data": {
            "host": "127.0.0.1", "port": listener.getsockname()[1], "username": "u", "password": "p"}}})["id"]
        started = time.monotonic()
        err = vault.error_of("ssh_term_exec", {"connId": item, "command": "true"}, timeout=40)
        assert err.startswith(f"ssh handshake with 127.0.0.1:{listener.getsockname()[1]} failed: "), err
        assert time.monotonic() - started < 25
    finally:
        listener.close()


def test_key_removal_drops_the_cached_session(vault, conn, sshd):
    assert run(vault, conn, "true")["exitCode"] == 0  # cached now
    assert vault.call("ssh_known_hosts_remove", {"host": "[127.0.0.1]", "port": sshd.port}) is True
    # Not run on the cached session: a new one meets the key as unknown, and agent mode never asks.
    err = vault.error_of("ssh_term_exec", {"connId": conn, "command": "true"})
    assert err.startswith("HOST_KEY_"), err
    assert vault.events("ssh:host_key_prompt") == []


def test_a_command_holding_a_nul_is_never_sent(vault, conn):
    # The server's shell would run only "rm -rf <dir>/build", not what was asked.
    err = vault.error_of("ssh_term_exec", {"connId": conn, "command": "rm -rf /tmp/zolvet-none/build\0/old"},
                         timeout=60)
    assert err.endswith("Invalid argument: a NUL byte cannot be sent in a command"), err
    assert run(vault, conn, "echo still") == {"stdout": "still\n", "stderr": "", "exitCode": 0}
