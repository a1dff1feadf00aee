"""PostgreSQL 15 clusters from Debian for the Postgres client tests: one data
folder made by initdb (scram-sha-256 over TCP), copied for three servers on
127.0.0.1: with TLS (a CA-signed certificate for IP 127.0.0.1), without TLS,
and with a self-signed certificate that is its own CA. As root the servers
run as the postgres account, which owns their folders. Started once per test
session, stopped by pid at its end."""
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import HostError
from http_fixtures import free_port, stop

BIN = Path("/usr/lib/postgresql/15/bin")
ENDED_IN_TRANSACTION = "the call ended inside a transaction: its changes were rolled back"
USER = "zolvet"
PASSWORD = "zolvet-pw"
DATABASE = "fx"
AS_ROOT = os.geteuid() == 0


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certificates(folder: Path):
    for name in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", f"/CN={name}",
                "-keyout", f"{name}.key", "-out", f"{name}.pem", cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr", cwd=folder)
    (folder / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "30", "-extfile", "ext.cnf", "-out", "server.pem", cwd=folder)
    # Its own CA: the same file is the server certificate and the trusted root.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", "self.key", "-out", "self.pem", cwd=folder)
    # A client certificate signed by the CA, for the key-and-certificate checks.
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={USER}",
            "-keyout", "client.key", "-out", "client.csr", cwd=folder)
    openssl("x509", "-req", "-in", "client.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "30", "-out", "client.pem", cwd=folder)


def as_postgres():
    return {"user": "postgres", "group": "postgres", "extra_groups": []} if AS_ROOT else {}


def give_to_postgres(path: Path):
    if AS_ROOT:
        shutil.chown(path, "postgres", "postgres")
        for p in path.rglob("*"):
            shutil.chown(p, "postgres", "postgres")


def make_seed(root: Path) -> Path:
    """A fresh cluster folder under `root` (root must be 0755) to copy servers from."""
    pwfile = root / "pw"
    pwfile.write_text(PASSWORD + "\n")
    give_to_postgres(pwfile)
    seed_parent = root / "seed-parent"
    seed_parent.mkdir()
    give_to_postgres(seed_parent)
    seed = seed_parent / "data"
    subprocess.run([str(BIN / "initdb"), "-D", str(seed), "-U", USER, f"--pwfile={pwfile}", "-E", "UTF8",
                    "--locale=C.UTF-8", "--auth-host=scram-sha-256", "--auth-local=trust", "--no-sync"],
                   check=True, capture_output=True, cwd=seed_parent, **as_postgres())
    return seed


class Server:
    def __init__(self, root: Path, seed: Path, name: str, ssl_args):
        self.folder = root / name
        shutil.copytree(seed, self.folder)
        give_to_postgres(self.folder)
        self.port = free_port()
        args = [str(BIN / "postgres"), "-D", str(self.folder), "-p", str(self.port), "-k", str(self.folder),
                "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "shared_buffers=16MB",
                "-c", "max_connections=60", *ssl_args]
        self.log = open(root / f"{name}.log", "w")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, cwd=self.folder,
                                     **as_postgres())

    def wait_ready(self, deadline):
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"postgres exited: {Path(self.log.name).read_text()[-2000:]}")
            r = subprocess.run([str(BIN / "pg_isready"), "-q", "-h", str(self.folder), "-p", str(self.port)])
            if r.returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError("postgres did not start")

    def sql(self, text, database=DATABASE):
        """Runs SQL as the superuser over the socket; answers psql's unaligned output."""
        r = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", str(self.folder),
                            "-p", str(self.port), "-U", USER, "-d", database, "-c", text],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        return r.stdout.strip()

    def config(self, **extra):
        return {"host": "127.0.0.1", "port": self.port, "user": USER, "password": PASSWORD, "database": DATABASE,
                **extra}

    def stop(self):
        stop(self.proc, timeout=30)
        self.log.close()


class Servers:
    def __init__(self, certs: Path, tls, plain, selfsigned):
        self.certs = certs
        self.tls, self.plain, self.selfsigned = tls, plain, selfsigned

    def cert(self, name):
        return str(self.certs / name)


@pytest.fixture(scope="session")
def postgres():
    root = Path(tempfile.mkdtemp(prefix="zolvet-postgres-"))
    root.chmod(0o755)
    certs = root / "certs"
    certs.mkdir()
    make_certificates(certs)
    server_certs = root / "server-certs"
    server_certs.mkdir()
    for name in ("server.pem", "server.key", "self.pem", "self.key", "ca.pem"):
        shutil.copy(certs / name, server_certs / name)
        (server_certs / name).chmod(0o600)
    give_to_postgres(server_certs)
    seed = make_seed(root)
    tls = ["-c", "ssl=on", "-c", f"ssl_cert_file={server_certs / 'server.pem'}",
           "-c", f"ssl_key_file={server_certs / 'server.key'}", "-c", f"ssl_ca_file={server_certs / 'ca.pem'}"]
    selfsigned = ["-c", "ssl=on", "-c", f"ssl_cert_file={server_certs / 'self.pem'}",
                  "-c", f"ssl_key_file={server_certs / 'self.key'}"]
    servers = []
    try:
        for name, args in (("tls", tls), ("plain", ["-c", "ssl=off"]), ("selfsigned", selfsigned)):
            servers.append(Server(root, seed, name, args))
        deadline = time.monotonic() + 60
        for s in servers:
            s.wait_ready(deadline)
            s.sql(f"CREATE DATABASE {DATABASE}", database="postgres")
        yield Servers(certs, *servers)
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(root, ignore_errors=True)


def rows_or_errors(host, ext, roads):
    """Runs each (command, args, _) of roads on connection "c" with no
    parameters; answers, for each, the rows of its last result or the value
    of the error it raised."""
    outcomes = []
    for cmd, args, _ in roads:
        try:
            answer = host.call(cmd, {"extensionId": ext, "connId": "c", "params": [], **args})
            outcomes.append((answer[-1] if isinstance(answer, list) else answer)["rows"])
        except HostError as e:
            outcomes.append(e.value)
    return outcomes
