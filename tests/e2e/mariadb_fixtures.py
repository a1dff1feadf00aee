"""MariaDB servers from Debian's mariadb-server for the MySQL client tests:
one data folder made by mariadb-install-db, copied for three servers on
127.0.0.1: with TLS (a CA-signed certificate for IP 127.0.0.1), without TLS,
and with TLS required of every client. Started once for the MySQL tests."""
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from http_fixtures import free_port, pump, stop

USER = "zolvet"
PASSWORD = "zolvet-pw"
DATABASE = "fx"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(folder: Path, name: str):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.pem", cwd=folder)


def make_certificates(folder: Path):
    make_ca(folder, "ca")
    make_ca(folder, "other-ca")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr", cwd=folder)
    (folder / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "30", "-extfile", "ext.cnf", "-out", "server.pem", cwd=folder)


class Server:
    def __init__(self, root: Path, seed: Path, name: str, extra_args):
        self.folder = root / name
        self.data = self.folder / "data"
        shutil.copytree(seed, self.data)
        self.socket = str(self.folder / "mysqld.sock")
        self.port = free_port()
        args = ["mariadbd", "--no-defaults", f"--datadir={self.data}", "--bind-address=127.0.0.1",
                f"--port={self.port}", f"--socket={self.socket}", "--skip-log-bin",
                f"--pid-file={self.folder / 'mysqld.pid'}", "--innodb-buffer-pool-size=32M", *extra_args]
        if os.geteuid() == 0:
            args.append("--user=root")
        self.log = open(self.folder / "server.log", "w")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)

    def wait_ready(self, deadline):
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"mariadbd exited: {(self.folder / 'server.log').read_text()[-2000:]}")
            if os.path.exists(self.socket):
                r = subprocess.run(["mariadb", "--no-defaults", "-uroot", f"--socket={self.socket}", "-e", "SELECT 1"],
                                   capture_output=True)
                if r.returncode == 0:
                    return
            time.sleep(0.1)
        raise RuntimeError("mariadbd did not start")

    def sql(self, text, database=None):
        """Runs SQL as root over the socket; answers the tab-separated output."""
        args = ["mariadb", "--no-defaults", "-uroot", f"--socket={self.socket}", "-N", "-B"]
        if database:
            args.append(database)
        r = subprocess.run([*args, "-e", text], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        return r.stdout

    def config(self, **extra):
        return {"host": "127.0.0.1", "port": self.port, "user": USER, "password": PASSWORD, "database": DATABASE,
                **extra}

    def stop(self):
        stop(self.proc, timeout=30)
        self.log.close()


class Servers:
    def __init__(self, root: Path, certs: Path, tls, plain, required):
        self.root, self.certs = root, certs
        self.tls, self.plain, self.required = tls, plain, required

    @property
    def ca(self):
        return str(self.certs / "ca.pem")

    @property
    def other_ca(self):
        return str(self.certs / "other-ca.pem")


# Module scope: only the MySQL tests use the servers, and they stop once those end.
@pytest.fixture(scope="module")
def mariadb():
    root = Path(tempfile.mkdtemp(prefix="zolvet-mariadb-"))
    certs = root / "certs"
    certs.mkdir()
    make_certificates(certs)
    seed = root / "seed"
    install = ["mariadb-install-db", "--no-defaults", "--auth-root-authentication-method=normal", "--skip-test-db",
               f"--datadir={seed}"]
    if os.geteuid() == 0:
        install.append("--user=root")
    subprocess.run(install, check=True, capture_output=True)
    tls_args = [f"--ssl-ca={certs / 'ca.pem'}", f"--ssl-cert={certs / 'server.pem'}", f"--ssl-key={certs / 'server.key'}"]
    servers = [Server(root, seed, "tls", tls_args), Server(root, seed, "plain", ["--skip-ssl"]),
               Server(root, seed, "required", [*tls_args, "--require-secure-transport=ON"])]
    try:
        deadline = time.monotonic() + 60
        for s in servers:
            s.wait_ready(deadline)
            s.sql(f"CREATE DATABASE {DATABASE}; CREATE USER '{USER}'@'%' IDENTIFIED BY '{PASSWORD}';"
                  f"GRANT ALL ON *.* TO '{USER}'@'%';")
        yield Servers(root, certs, *servers)
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(root, ignore_errors=True)


class RecordingProxy:
    """A TCP relay on 127.0.0.1 to `upstream_port` that keeps every byte the
    client sent. Without an upstream it plays a hostile server: it greets
    without offering TLS and asks for the clear-text password plugin."""

    def __init__(self, upstream_port=None):
        self.upstream_port = upstream_port
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.sent = bytearray()
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def client_bytes(self):
        with self.lock:
            return bytes(self.sent)

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            if self.upstream_port is None:
                threading.Thread(target=self._hostile, args=(client,), daemon=True).start()
                continue
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            threading.Thread(target=pump, args=(client, upstream, self._record), daemon=True).start()
            threading.Thread(target=pump, args=(upstream, client), daemon=True).start()

    def _record(self, data):
        with self.lock:
            self.sent += data

    def _hostile(self, client):
        caps = 0x1 | 0x8 | 0x200 | 0x8000 | 0x10000 | 0x20000 | 0x80000  # no CLIENT_SSL (0x800)
        body = (b"\x0a5.5.5-10.11.0-MariaDB\0" + struct.pack("<I", 7) + b"abcdefgh\0" +
                struct.pack("<H", caps & 0xFFFF) + b"\x21" + struct.pack("<H", 2) + struct.pack("<H", caps >> 16) +
                bytes([21]) + b"\0" * 10 + b"ijklmnopqrst\0" + b"mysql_clear_password\0")
        try:
            client.sendall(struct.pack("<I", len(body))[:3] + b"\0" + body)
            client.settimeout(10)
            switched = False
            while data := client.recv(65536):
                with self.lock:
                    self.sent += data
                if not switched:  # whatever the first answer held, switch to the clear-text plugin
                    switched = True
                    switch = b"\xfemysql_clear_password\0" + b"abcdefghijklmnopqrst\0"
                    client.sendall(struct.pack("<I", len(switch))[:3] + b"\2" + switch)
        except OSError:
            pass
        finally:
            client.close()

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
