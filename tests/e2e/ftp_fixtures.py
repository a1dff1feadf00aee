"""FTP peers for the file manager's tests: the scripted pyftpdlib server,
proftpd with explicit FTPS, and hostile peers on raw sockets."""
import os
import socket
import subprocess
import threading
from pathlib import Path

import pytest

PYTHON = "/usr/bin/python3"
PEER = Path(__file__).with_name("ftp_peer.py")


class ScriptedFtp:
    def __init__(self, root: Path, *options):
        self.root = root
        self.user = "tester"
        self.password = "secret"
        self.proc = subprocess.Popen([PYTHON, str(PEER), "--root", str(root), *options],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline())

    def connect_args(self, conn_id="c1", protocol="ftp", **extra):
        args = {"connId": conn_id, "protocol": protocol, "host": "127.0.0.1", "port": self.port,
                "username": self.user, "password": self.password}
        args.update(extra)
        return args

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def scripted_ftp(tmp_path):
    """Factory: scripted_ftp(*options) -> a running server over its own folder."""
    servers = []

    def start(*options):
        root = tmp_path / f"ftp-root-{len(servers)}"
        root.mkdir()
        s = ScriptedFtp(root, *options)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.kill()


class HostilePeer:
    """Accepts connections on 127.0.0.1 and runs `script(conn)` for each."""

    def __init__(self, script):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.script = script
        self.conns = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.script(conn)
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


@pytest.fixture
def hostile_peer():
    peers = []

    def start(script):
        p = HostilePeer(script)
        peers.append(p)
        return p

    yield start
    for p in peers:
        p.close()


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data.decode().strip()
