"""gRPC peers for the end-to-end tests: the Python server (grpc_server.py),
the C++ server with the real reflection service (tests/net/grpc), and a TCP
listener that never speaks HTTP/2."""
import contextlib
import os
import socket
import struct
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from http_fixtures import Certs, Listener, pump, stop

PROTOS = Path(__file__).resolve().parent / "grpc_protos"
BUILD_DIR = Path(os.environ.get("ZOLVET_BUILD_DIR") or Path(__file__).resolve().parents[2] / "build")


def generate_stubs(folder: Path):
    folder.mkdir(parents=True, exist_ok=True)
    subprocess.run(["protoc", f"-I{PROTOS}", f"--python_out={folder}", f"--grpc_python_out={folder}",
                    "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin",
                    "demo.proto", "plain.proto"], check=True)
    return folder


class GrpcServer:
    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("gRPC test server did not start")
        self.port = int(line)
        self.address = f"127.0.0.1:{self.port}"

    def close(self):
        stop(self.proc)


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_stubs(tmp_path_factory.mktemp("stubs"))


@pytest.fixture(scope="module")
def py_server(stubs):
    server = GrpcServer([sys.executable, str(Path(__file__).with_name("grpc_server.py")), str(stubs)])
    yield server
    server.close()


@pytest.fixture(scope="module")
def grpc_certs(tmp_path_factory):
    return Certs(tmp_path_factory.mktemp("grpc-certs"))


@pytest.fixture(scope="module")
def tls_server(stubs, grpc_certs):
    server = GrpcServer([sys.executable, str(Path(__file__).with_name("grpc_server.py")), str(stubs),
                         str(grpc_certs.server_cert), str(grpc_certs.server_key)])
    yield server
    server.close()


@pytest.fixture(scope="module")
def reflection_server():
    binary = BUILD_DIR / "tests" / "net" / "grpc" / "grpc-reflection-server"
    server = GrpcServer([str(binary)])
    yield server
    server.close()


@contextlib.contextmanager
def accepting(handle, backlog):
    """Listens on a loopback port and hands each connection to handle(conn),
    which answers the sockets to keep open; yields the address and closes
    them all at the end."""
    held = []
    listener = Listener(lambda conn: held.extend(handle(conn)), backlog)
    try:
        yield f"127.0.0.1:{listener.port}"
    finally:
        listener.close()
        for c in held:
            c.close()


@pytest.fixture
def silent_listener():
    """Accepts TCP connections and never answers."""
    with accepting(lambda conn: [conn], backlog=1024) as address:  # two hundred calls connect at once
        yield address


@pytest.fixture
def resets_first_connection(py_server):
    """Resets the first TCP connection it takes, then relays each later one
    to the Python gRPC server."""
    taken = []

    def handle(conn):
        taken.append(conn)
        if len(taken) == 1:
            # A zero linger makes close send a reset.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return []
        conn.settimeout(None)
        upstream = socket.create_connection(("127.0.0.1", py_server.port))
        for a, b in ((conn, upstream), (upstream, conn)):
            threading.Thread(target=pump, args=(a, b), daemon=True).start()
        return [conn, upstream]

    with accepting(handle, backlog=16) as address:
        yield address


@pytest.fixture
def reflection_peer():
    """Starts grpc_reflection_peer.py with a scenario; stopped at the end of the test."""
    servers = []

    def start(scenario, count):
        server = GrpcServer([sys.executable, str(Path(__file__).with_name("grpc_reflection_peer.py")),
                             scenario, str(count)])
        servers.append(server)
        return server
    yield start
    for server in servers:
        server.close()
