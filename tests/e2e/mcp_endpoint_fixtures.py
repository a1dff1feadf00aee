"""An MCP server running in zolvet-host from its boot start, and raw HTTP to it.

The boot start needs a signed-in account: device.json names it, and its
mcp/settings.json is enabled with a token hash and a free port. The agents'
npm clients live in tests/e2e/mcp_clients (installed by install-deps.sh
--tests with npm ci).
"""
import hashlib
import json
import socket
import subprocess
import time
from pathlib import Path

from http_fixtures import free_port

CLIENTS = Path(__file__).resolve().parent / "mcp_clients"
TOKEN = "e2e-token-0123456789abcdef"
ACCOUNT = "u-mcp"
GRANTS = {"documents": {"read": True, "write": False}, "boards": {"read": True, "write": True}}


def settings_path(home: Path) -> Path:
    return home / "data" / "com.zolvet.app" / "users" / ACCOUNT / "mcp" / "settings.json"


def write_settings(home: Path, port: int, token_hash=None, grants=None):
    path = settings_path(home)
    path.parent.mkdir(parents=True, exist_ok=True)
    settings = {"version": 1, "enabled": True, "port": port}
    if token_hash:
        settings["tokenHash"] = token_hash
    settings["capabilities"] = GRANTS if grants is None else grants
    path.write_text(json.dumps(settings, indent=2))


def token_hash(token=TOKEN):
    return hashlib.sha256(token.encode()).hexdigest()


def plant_account(home: Path, port: int):
    data = home / "data" / "com.zolvet.app"
    (data / "users" / ACCOUNT).mkdir(parents=True, exist_ok=True)
    (data / "users" / ACCOUNT / "zolvet.db").write_bytes(b"")
    (data / "device.json").write_text(json.dumps({"lastUserId": ACCOUNT}))
    write_settings(home, port, token_hash())


def wait_listening(port, host, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if host.proc.poll() is not None:
            raise RuntimeError(f"host exited with {host.proc.returncode}: {host.proc.stderr.read()}")
        try:
            with socket.create_connection(("127.0.0.1", port), 0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {port}")


def start_mcp_host(start_host, home: Path):
    """A host whose MCP server runs; answers (host, port)."""
    port = free_port()
    plant_account(home, port)
    host = start_host(home=home)
    wait_listening(port, host)
    return host, port


class Response:
    def __init__(self, status, headers, body: bytes):
        self.status = status
        self.headers = headers  # lower-cased name -> value (last wins)
        self.body = body

    def json(self):
        return json.loads(self.body)


def read_response(sock, buffered=b""):
    """Reads one HTTP/1.1 response with a Content-Length; answers (Response, rest)."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"connection closed before a response head: {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside a body")
        rest += chunk
    return Response(status, headers, rest[:length]), rest[length:]


def raw_exchange(port, data: bytes, timeout=30):
    """Sends exact bytes on a new connection; answers the first response."""
    with socket.create_connection(("127.0.0.1", port), timeout) as sock:
        sock.sendall(data)
        response, _ = read_response(sock)
        return response


def request_bytes(port, body, method="POST", target="/mcp", headers=None, token=TOKEN, host=None):
    """A request as a client writes it; None in `headers` leaves a default out."""
    if isinstance(body, (dict, list)):
        body = json.dumps(body)
    if isinstance(body, str):
        body = body.encode()
    fields = {"Host": host or f"127.0.0.1:{port}", "Content-Type": "application/json"}
    if token is not None:
        fields["Authorization"] = f"Bearer {token}"
    fields.update(headers or {})
    lines = [f"{method} {target} HTTP/1.1"]
    lines += [f"{k}: {v}" for k, v in fields.items() if v is not None]
    lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def run_client(script, *args, timeout=90):
    """Runs a node driver in tests/e2e/mcp_clients; answers its JSON line."""
    done = subprocess.run(["node", str(CLIENTS / script), *args], capture_output=True, text=True, timeout=timeout,
                          cwd=CLIENTS)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])
