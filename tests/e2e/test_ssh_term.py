"""SSH terminals on connections stored in the vault, through zolvet-host
against OpenSSH's sshd: the host-key prompt, PTY size, output split inside a
character and the shell's end (input larger than the channel's window:
test_ssh_term_paste.py)."""
import time

import pytest

from ftp_fixtures import accept_next_prompt, sshd  # noqa: F401
from vault_fixtures import PASSPHRASE, bootstrap
from ftp_fixtures import SSH_USER


@pytest.fixture
def vault(host):
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    return host


def put(host, data, item_type="sftp"):
    return host.call("vault_put_item", {"item": {"type": item_type, "name": "conn", "data": data}})["id"]


def stored(sshd, **extra):
    data = {"host": "127.0.0.1", "port": sshd.port, "username": SSH_USER, "privateKey": sshd.key}
    data.update(extra)
    return {k: v for k, v in data.items() if v is not None}


class Screen:
    """The text one terminal has shown so far, read from its events."""

    def __init__(self, host, term_id):
        self.host, self.id, self.text, self.chunks = host, term_id, "", []

    def until(self, needle, timeout=30):
        deadline = time.monotonic() + timeout
        while needle not in self.text:
            ev = self.host.wait_event("ssh-term-output", lambda p: p["id"] == self.id,
                                      timeout=max(0.1, deadline - time.monotonic()))
            assert list(ev["payload"]) == ["id", "data"]
            self.chunks.append(ev["payload"]["data"])
            self.text += ev["payload"]["data"]
        return self.text


def open_trusting(host, sshd, conn_id, cols=80, rows=24):
    call = host.send("ssh_term_open", {"connId": conn_id, "cols": cols, "rows": rows})
    accept_next_prompt(host, sshd)
    msg = host.answer(call)
    assert "ok" in msg, msg
    assert list(msg["ok"]) == ["termId"] and len(msg["ok"]["termId"]) == 36
    return msg["ok"]["termId"]


def test_terminal_size_split_character_and_end(vault, sshd):
    item = put(vault, stored(sshd))
    tid = open_trusting(vault, sshd, item)
    screen = Screen(vault, tid)
    assert vault.call("ssh_term_attach", {"termId": tid}) == ""  # the user's own tab keeps no ring

    vault.call("ssh_term_write", {"termId": tid, "data": "stty size; echo S$((1+1))\n"})
    assert "24 80\r\nS2\r\n" in screen.until("S2\r\n")
    vault.call("ssh_term_resize", {"termId": tid, "cols": 100, "rows": 40})
    vault.call("ssh_term_write", {"termId": tid, "data": "stty size; echo R$((1+1))\n"})
    assert "40 100\r\nR2\r\n" in screen.until("R2\r\n")

    # é's two bytes leave in two writes a moment apart: it arrives whole.
    vault.call("ssh_term_write", {"termId": tid, "data": "printf '<\\303'; sleep 0.5; printf '\\251>\\n'\n"})
    screen.until("<é>")
    assert "\ufffd" not in screen.text

    vault.call("ssh_term_write", {"termId": tid, "data": "exit\n"})
    ev = vault.wait_event("ssh-term-exit", lambda p: p["id"] == tid)
    assert ev["payload"] == {"id": tid, "error": None}
    assert vault.events("ssh-term-exit") == []  # once
    for cmd, args in [("ssh_term_write", {"data": "x"}), ("ssh_term_resize", {"cols": 1, "rows": 1}),
                      ("ssh_term_attach", {})]:
        assert vault.error_of(cmd, {"termId": tid, **args}) == f"terminal not found: {tid}"
    assert vault.call("ssh_term_close", {"termId": tid}) is None
    assert vault.call("ssh_term_close", {"termId": "nope"}) is None


def test_close_ends_the_terminal_and_a_known_key_asks_nothing(vault, sshd):
    item = put(vault, stored(sshd))
    first = open_trusting(vault, sshd, item)
    second = vault.call("ssh_term_open", {"connId": item, "cols": 80, "rows": 24})["termId"]
    assert vault.events("ssh:host_key_prompt") == []
    assert vault.call("ssh_term_close", {"termId": first}) is None
    assert vault.wait_event("ssh-term-exit", lambda p: p["id"] == first)["payload"]["error"] is None
    vault.call("ssh_term_write", {"termId": second, "data": "echo H$((1+1))\n"})
    Screen(vault, second).until("H2\r\n")


@pytest.mark.parametrize("data,text", [
    ({"protocol": "ftp"}, "not an SSH-capable connection (protocol is FTP/FTPS)"),
    ({"host": ""}, "connection has no host"),
    ({"port": 70000}, "connection port is out of range"),
])
def test_stored_connection_refusals(vault, sshd, data, text):
    item = put(vault, stored(sshd, **data))
    assert vault.error_of("ssh_term_open", {"connId": item, "cols": 80, "rows": 24}) == text
    assert vault.events("ssh:host_key_prompt") == []  # refused before connecting


def test_refusals_before_and_after_the_handshake(vault, sshd):
    assert vault.error_of("ssh_term_open", {"connId": "team", "cols": 80, "rows": 24}) == "item not found"
    login = put(vault, {"username": "u", "password": "p"}, item_type="password")
    assert vault.error_of("ssh_term_open", {"connId": login, "cols": 80, "rows": 24}) == "not an SFTP connection"
    # A blank key and no password: refused after the key check, before any credential.
    blank = put(vault, stored(sshd, privateKey="  \n"))
    call = vault.send("ssh_term_open", {"connId": blank, "cols": 80, "rows": 24})
    accept_next_prompt(vault, sshd)
    assert vault.answer(call)["err"] == "no password or private key stored for this connection"
    locked = put(vault, stored(sshd, privateKey=sshd.locked_key, passphrase="wrong"))
    err = vault.error_of("ssh_term_open", {"connId": locked, "cols": 80, "rows": 24})
    assert err.startswith("ssh key auth failed: "), err
    vault.call("vault_lock")
    assert vault.error_of("ssh_term_open", {"connId": locked, "cols": 80, "rows": 24}) == "vault_locked"


def test_own_tab_survives_key_removal_and_exit_closes_it(vault, sshd):
    item = put(vault, stored(sshd))
    tid = open_trusting(vault, sshd, item)
    assert vault.call("ssh_known_hosts_remove", {"host": "127.0.0.1", "port": sshd.port}) is True
    vault.call("ssh_term_write", {"termId": tid, "data": "echo K$((1+1))\n"})
    Screen(vault, tid).until("K2\r\n")
    assert vault.events("ssh-term-exit") == []
    # End of input: the host ends although the terminal is open.
    started = time.monotonic()
    assert vault.close(timeout=10) == 0
    assert time.monotonic() - started < 5
