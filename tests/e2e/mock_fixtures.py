"""Helpers for the mock server tests: datasets, a started mock, and plain
HTTP clients (http.client, raw sockets, curl) on 127.0.0.1."""
import http.client
import socket
import subprocess
import time

import pytest

COMMON_HEADERS = [
    ("Server", "Zolvet Mock Server/1.1.3"),
    ("Access-Control-Allow-Origin", "*"),
    ("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"),
    ("Access-Control-Allow-Headers", "*"),
    ("Cache-Control", "no-store"),
]
NOT_MOCK = b'{"error":"Not a mock URL. Expected /mock/{collectionId}/{path}"}'


def example(eid, body="", **members):
    return {"id": eid, "body": body, **members}


def route(collection, method, path, *examples):
    return {"collectionId": collection, "method": method, "path": path, "examples": list(examples)}


def dataset(*routes, schemas=None):
    d = {"routes": list(routes)}
    if schemas is not None:
        d["schemas"] = {"items": schemas}
    return d


def port_is_free(port):
    """Whether the mock could bind the port (it sets SO_REUSEADDR, so a port
    held only by connections in TIME_WAIT counts as free)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class Mock:
    def __init__(self, host):
        self.host = host
        self.port = None

    def start(self, data, **args):
        status = self.host.call("mock_start", {"dataset": data, **args})
        self.port = status["port"]
        return status

    def reload(self, data):
        return self.host.call("mock_reload", {"dataset": data})

    def request(self, method, target, body=None, headers=None, timeout=10):
        """One request on a fresh connection: (status, [(name, value)], body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.getheaders(), r.read()
        finally:
            conn.close()

    def body(self, target, method="GET", **kw):
        return self.request(method, target, **kw)[2]

    def raw(self, data: bytes, timeout=10):
        """Sends bytes on one connection and reads until the server closes it."""
        with socket.create_connection(("127.0.0.1", self.port), timeout) as s:
            s.sendall(data)
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return b"".join(chunks)
                chunks.append(chunk)

    def curl(self, *args):
        out = subprocess.run(["curl", "-s", "-i", "--max-time", "10", *args], capture_output=True, check=True)
        return out.stdout

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


@pytest.fixture
def mock(host):
    m = Mock(host)
    yield m
    host.call("mock_stop")


def wait_until(predicate, timeout=10, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise TimeoutError(what)
