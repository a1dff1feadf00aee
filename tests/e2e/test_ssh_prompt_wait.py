"""Host-key questions nobody answers, through zolvet-host against OpenSSH's
sshd: each pending question holds no thread, so every connect gets its
question and other commands keep answering."""
import selectors
import socket
import threading
import time

import pytest

from ftp_fixtures import SSH_USER, Sshd
from vault_fixtures import PASSPHRASE, bootstrap

OPENS = 70  # more than the blocking pool's 64 threads


class Forwarder:
    """Listens on `count` free ports of 127.0.0.1 and relays each connection
    to `target`: to the program, as many servers whose keys are not saved."""

    def __init__(self, target, count):
        self.target = target
        self.sel = selectors.DefaultSelector()
        self.listeners = []
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen(8)
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ, None)
            self.listeners.append(s)
        self.ports = [s.getsockname()[1] for s in self.listeners]
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            for key, _ in self.sel.select(0.2):
                if key.data is None:
                    try:
                        conn, _ = key.fileobj.accept()
                    except OSError:
                        continue
                    upstream = socket.create_connection(self.target)
                    conn.setblocking(False)
                    upstream.setblocking(False)
                    self.sel.register(conn, selectors.EVENT_READ, upstream)
                    self.sel.register(upstream, selectors.EVENT_READ, conn)
                    continue
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    for s in (key.fileobj, key.data):
                        try:
                            self.sel.unregister(s)
                        except (KeyError, ValueError):
                            pass
                        s.close()
                    continue
                key.data.setblocking(True)
                try:
                    key.data.sendall(data)
                except OSError:
                    pass
                key.data.setblocking(False)

    def close(self):
        self.stopping = True
        self.thread.join(5)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


@pytest.fixture
def many_servers(tmp_path):
    server = Sshd(tmp_path / "sshd", extra="MaxStartups 200:30:300")
    forwarder = Forwarder(("127.0.0.1", server.port), OPENS)
    yield server, forwarder
    forwarder.close()
    server.stop()


def test_unanswered_questions_hold_no_thread(host, many_servers):
    server, forwarder = many_servers
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    items = [host.call("vault_put_item", {"item": {"type": "sftp", "name": f"c{port}", "data": {
        "host": "127.0.0.1", "port": port, "username": SSH_USER, "privateKey": server.key}}})["id"]
        for port in forwarder.ports]
    calls = [host.send("ssh_term_open", {"connId": item, "cols": 80, "rows": 24}) for item in items]

    # Well within the questions' 90 s: none of them may end before all were asked.
    deadline = time.monotonic() + 60
    asked = {}
    while len(asked) < OPENS:
        ev = host.wait_event("ssh:host_key_prompt", timeout=max(0.1, deadline - time.monotonic()))
        asked[ev["payload"]["port"]] = ev["payload"]["requestId"]
    assert set(asked) == set(forwarder.ports)

    # Nobody answers, and the rest of the program is not kept waiting (the
    # questions would wait 90 s).
    for _ in range(3):
        host.call("vault_put_item", {"item": {"type": "password", "name": "p",
                                              "data": {"username": "u", "password": "x"}}}, timeout=20)
        host.call("terminal_list_shells", timeout=20)

    for request_id in asked.values():
        host.call("ssh_host_key_respond", {"requestId": request_id, "accept": False})
    for c in calls:
        assert host.answer(c, timeout=60)["err"].startswith("HOST_KEY_REJECTED: "), c
