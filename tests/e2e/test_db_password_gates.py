"""A password leaves only under the protection the user chose: scripted
servers without TLS that ask for the password itself, through the direct
connects and db_connect_vault, for MySQL and Postgres."""
import hashlib
import socket
import struct
import threading

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from http_fixtures import Listener, pump
from postgres_fixtures import postgres  # noqa: F401
from vault_fixtures import PASSPHRASE, bootstrap

EXT = "com.example.dbm"
DBM = "com.zolvet.db-manager"
USER = "zolvet"
PASSWORD = "zolvet-pw"
NO_TLS = "error occurred while attempting to establish a TLS connection: server does not support TLS"
SCRAMBLE = b"abcdefghijklmnopqrst"


def packet(seq, body):
    return struct.pack("<I", len(body))[:3] + bytes([seq]) + body


def read_packet(conn):
    head = b""
    while len(head) < 4:
        piece = conn.recv(4 - len(head))
        if not piece:
            raise EOFError
        head += piece
    length = int.from_bytes(head[:3], "little")
    body = b""
    while len(body) < length:
        piece = conn.recv(length - len(body))
        if not piece:
            raise EOFError
        body += piece
    return head[3], body


def sha256(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


class CachingSha2Peer:
    """A server without TLS whose account uses caching_sha2_password. "fast"
    checks the scrambled proof and logs in; "full" asks for the password
    itself and offers its own RSA key for it."""

    def __init__(self, path):
        self.path = path
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.asked_for_key = False
        self.received = []  # what came after "perform full authentication"
        self.listener = Listener(self._session, 8, threaded=True)
        self.port = self.listener.port

    def _session(self, conn):
        caps = 0x1 | 0x8 | 0x200 | 0x8000 | 0x10000 | 0x20000 | 0x80000  # no CLIENT_SSL (0x800)
        greeting = (b"\x0a8.0.36\0" + struct.pack("<I", 7) + SCRAMBLE[:8] + b"\0" + struct.pack("<H", caps & 0xFFFF)
                    + b"\x21" + struct.pack("<H", 2) + struct.pack("<H", caps >> 16) + bytes([21]) + b"\0" * 10
                    + SCRAMBLE[8:] + b"\0" + b"caching_sha2_password\0")
        try:
            conn.settimeout(20)
            conn.sendall(packet(0, greeting))
            seq, _ = read_packet(conn)
            conn.sendall(packet(seq + 1, b"\xfecaching_sha2_password\0" + SCRAMBLE + b"\0"))
            seq, proof = read_packet(conn)
            stage1 = sha256(PASSWORD.encode())
            expected = bytes(a ^ b for a, b in zip(stage1, sha256(sha256(stage1), SCRAMBLE)))
            if self.path == "fast":
                if proof != expected:
                    conn.sendall(packet(seq + 1, b"\xff\x15\x04#28000Access denied"))
                    return
                conn.sendall(packet(seq + 1, b"\x01\x03"))
                conn.sendall(packet(seq + 2, b"\x00\x00\x00\x02\x00\x00\x00"))
                while True:  # every later command is answered OK
                    _, command = read_packet(conn)
                    if command[:1] == b"\x01":
                        return
                    conn.sendall(packet(1, b"\x00\x00\x00\x02\x00\x00\x00"))
            conn.sendall(packet(seq + 1, b"\x01\x04"))
            seq, answer = read_packet(conn)
            self.received.append(answer)
            if answer == b"\x02":
                self.asked_for_key = True
                pem = self.key.public_key().public_bytes(serialization.Encoding.PEM,
                                                         serialization.PublicFormat.SubjectPublicKeyInfo)
                conn.sendall(packet(seq + 1, b"\x01" + pem))
                seq, sealed = read_packet(conn)
                plain = self.key.decrypt(sealed, padding.OAEP(mgf=padding.MGF1(hashes.SHA1()),
                                                              algorithm=hashes.SHA1(), label=None))
                self.received.append(bytes(c ^ SCRAMBLE[i % 20] for i, c in enumerate(plain)))
            conn.sendall(packet(seq + 1, b"\xff\x15\x04#28000Access denied"))
        except (OSError, EOFError, ValueError):
            pass
        finally:
            conn.close()

    def close(self):
        self.listener.close()


@pytest.fixture
def host(start_host):
    return start_host()


@pytest.fixture
def peers():
    made = {path: CachingSha2Peer(path) for path in ("fast", "full")}
    yield made
    for peer in made.values():
        peer.close()


def config(peer, **extra):
    return {"host": "127.0.0.1", "port": peer.port, "user": USER, "password": PASSWORD, "database": "fx", **extra}


def test_without_tls_caching_sha2_proves_the_password_and_never_sends_it(host, peers):
    full, fast = peers["full"], peers["fast"]
    for extra in ({}, {"sslMode": "prefer"}):
        error = host.error_of("db_mysql_connect", {"extensionId": EXT, "connId": "c", "config": config(full, **extra)})
        assert error == NO_TLS, extra
    assert full.received == [] and not full.asked_for_key
    # The fast path proves the password by its hash and logs in.
    for extra in ({}, {"sslMode": "prefer"}):
        assert host.call("db_mysql_connect", {"extensionId": EXT, "connId": "f", "config": config(fast, **extra)}) \
            is None
    # "disable" is the user's own choice of a plaintext session: the server's key is used.
    error = host.error_of("db_mysql_connect", {"extensionId": EXT, "connId": "d",
                                               "config": config(full, sslMode="disable")})
    assert error.startswith("error returned from database: ") or "Access denied" in error, error
    assert full.asked_for_key and full.received[-1] == PASSWORD.encode() + b"\0"


def test_a_vault_connection_without_tls_never_sends_its_password(host, peers):
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    full = peers["full"]
    data = {"engine": "mysql", "host": "127.0.0.1", "port": full.port, "database": "fx", "username": USER}
    item = host.call("vault_db_connection_save", {"item": {"name": "no tls", "data": data}, "passwordAction": "set",
                                                  "password": PASSWORD})["id"]
    error = host.error_of("db_connect_vault", {"extensionId": DBM, "connId": item, "engine": "mysql", "config": {}})
    assert error == NO_TLS
    assert full.received == [] and not full.asked_for_key


PG_REFUSED = ("error occurred while attempting to establish a TLS connection: server does not support TLS and asks "
              "for the password in clear text")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


class TlsStrippingPeer:
    """Declines TLS ("N"), then: "clear" asks for the password in clear
    text; "md5-then-clear" asks for an MD5 proof, then for the password in
    clear; "relay" passes the session on to a real server (scram-sha-256).
    Keeps every byte the client sent."""

    def __init__(self, path, upstream_port=None):
        self.path = path
        self.upstream_port = upstream_port
        self.sent = bytearray()
        self.lock = threading.Lock()
        self.listener = Listener(self._session, 8, threaded=True)
        self.port = self.listener.port

    def client_bytes(self):
        with self.lock:
            return bytes(self.sent)

    def _keep(self, data):
        with self.lock:
            self.sent += data

    def _startup(self, conn):
        head = read_exact(conn, 4)
        body = read_exact(conn, int.from_bytes(head, "big") - 4)
        self._keep(head + body)
        return head + body

    def _message(self, conn):
        head = read_exact(conn, 5)
        body = read_exact(conn, int.from_bytes(head[1:], "big") - 4)
        self._keep(head + body)
        return head + body

    def _session(self, conn):
        try:
            conn.settimeout(20)
            first = self._startup(conn)
            if first[4:8] == (80877103).to_bytes(4, "big"):  # SSLRequest
                conn.sendall(b"N")
                first = self._startup(conn)
            if self.path == "relay":
                upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
                upstream.sendall(first)
                threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
                pump(conn, upstream, self._keep)
                return
            if self.path == "md5-then-clear":
                conn.sendall(b"R" + (12).to_bytes(4, "big") + (5).to_bytes(4, "big") + b"salt")
                self._message(conn)
            conn.sendall(b"R" + (8).to_bytes(4, "big") + (3).to_bytes(4, "big"))
            self._message(conn)
            error = b"SFATAL\0C28P01\0Mnope\0\0"
            conn.sendall(b"E" + (len(error) + 4).to_bytes(4, "big") + error)
        except (OSError, EOFError):
            pass
        finally:
            conn.close()

    def close(self):
        self.listener.close()


def test_a_postgres_server_that_declines_tls_never_reads_the_password(host, postgres):
    hostile = [TlsStrippingPeer("clear"), TlsStrippingPeer("md5-then-clear")]
    relay = TlsStrippingPeer("relay", postgres.plain.port)
    try:
        for peer in hostile:
            for extra in ({}, {"sslMode": "prefer"}):
                config = {**postgres.plain.config(**extra), "port": peer.port}
                error = host.error_of("db_postgres_connect", {"extensionId": EXT, "connId": "p", "config": config})
                assert error == PG_REFUSED, (peer.path, extra, error)
            assert postgres.plain.config()["password"].encode() not in peer.client_bytes()
        # A server that declines TLS and proves the password by SCRAM logs in.
        config = {**postgres.plain.config(), "port": relay.port}
        assert host.call("db_postgres_connect", {"extensionId": EXT, "connId": "r", "config": config}) is None
        got = host.call("db_postgres_query", {"extensionId": EXT, "connId": "r", "params": [],
                                              "sql": "SELECT current_setting('port')::int AS p"})
        assert got["rows"] == [[str(postgres.plain.port)]] or got["rows"] == [[postgres.plain.port]]
        assert postgres.plain.config()["password"].encode() not in relay.client_bytes()
        # "disable" is the user's own choice of a plaintext login.
        config = {**postgres.plain.config(sslMode="disable"), "port": hostile[0].port}
        assert host.error_of("db_postgres_connect", {"extensionId": EXT, "connId": "d", "config": config}) != \
            PG_REFUSED
    finally:
        for peer in [*hostile, relay]:
            peer.close()


def test_a_vault_postgres_connection_without_tls_never_sends_its_password(host, postgres):
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    peer = TlsStrippingPeer("clear")
    try:
        server = postgres.plain.config()
        data = {"engine": "postgres", "host": "127.0.0.1", "port": peer.port, "database": server["database"],
                "username": server["user"]}
        item = host.call("vault_db_connection_save", {"item": {"name": "pg", "data": data}, "passwordAction": "set",
                                                      "password": server["password"]})["id"]
        error = host.error_of("db_connect_vault", {"extensionId": DBM, "connId": item, "engine": "postgres",
                                                   "config": {}})
        assert error == PG_REFUSED
        assert server["password"].encode() not in peer.client_bytes()
    finally:
        peer.close()


def test_every_host_of_a_postgres_host_list_passes_the_gate(host, postgres):
    # 127.0.0.2 refuses the connection (the peers listen on 127.0.0.1), so
    # the list goes on to the next host as libpq's own walk does.
    clear = TlsStrippingPeer("clear")
    relay = TlsStrippingPeer("relay", postgres.plain.port)
    try:
        for hosts in ("127.0.0.1,127.0.0.1", "127.0.0.2,127.0.0.1"):
            config = {**postgres.plain.config(), "host": hosts, "port": clear.port}
            error = host.error_of("db_postgres_connect", {"extensionId": EXT, "connId": "l", "config": config})
            assert error == PG_REFUSED, (hosts, error)
        assert postgres.plain.config()["password"].encode() not in clear.client_bytes()
        config = {**postgres.plain.config(), "host": "127.0.0.2,127.0.0.1", "port": relay.port}
        assert host.call("db_postgres_connect", {"extensionId": EXT, "connId": "lr", "config": config}) is None
        assert postgres.plain.config()["password"].encode() not in relay.client_bytes()
    finally:
        clear.close()
        relay.close()
