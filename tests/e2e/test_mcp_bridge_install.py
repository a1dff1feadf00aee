"""mcp_bridge_status and mcp_bridge_install through zolvet-host against a fake
release server over TLS (Python's http.server with a test authority the
host trusts through ZOLVET_RELEASE_CA_FILE, "localhost" the only release
host, ZOLVET_BRIDGE_BASE_URL pointing at it). The server publishes the
bridge built beside the host, whose digest the host carries."""
import json
import os
import ssl
import stat
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from http_fixtures import certs  # noqa: F401
from mcp_bridge_fixtures import BRIDGE

ASSET = "zolvet-mcp-bridge-x86_64-unknown-linux-gnu"
VERSION = "1.1.3"


class ReleaseServer:
    """Answers GET /<mode>/<version>/<asset> by its mode: "ok" serves the
    built bridge, "other" other bytes, "403", "404", "500" those statuses."""

    def __init__(self, certs):
        self.requests = []
        self.bridge = open(BRIDGE, "rb").read()
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                mode, _, rest = self.path.lstrip("/").partition("/")
                if rest != f"{VERSION}/{ASSET}":
                    return self._send(404, b"")
                if mode == "ok":
                    return self._send(200, server.bridge)
                if mode == "other":
                    return self._send(200, b"not the bridge")
                return self._send(int(mode), b"refused")

            def _send(self, status, body):
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certs.server_cert, certs.server_key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def base(self, mode, scheme="https", host="localhost"):
        return f"{scheme}://{host}:{self.port}/{mode}/"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture(scope="module")
def release(certs):
    server = ReleaseServer(certs)
    yield server
    server.close()


def installer(start_host, certs, base):
    return start_host(env={"ZOLVET_RELEASE_HOSTS": "localhost", "ZOLVET_RELEASE_CA_FILE": str(certs.ca),
                           "ZOLVET_BRIDGE_BASE_URL": base})


def bridge_folder(host):
    return host.data_dir / "mcp-bridge"


@pytest.mark.parametrize("mode, code", [
    ("404", "bridge_not_published_for_this_version"),
    ("403", "bridge_download_failed"),
    ("500", "bridge_download_failed"),
    ("other", "bridge_checksum_mismatch"),
])
def test_a_failed_install_leaves_nothing_behind(start_host, certs, release, mode, code):
    host = installer(start_host, certs, release.base(mode))
    before = len(release.requests)
    assert host.error_of("mcp_bridge_install", timeout=150) == code
    assert release.requests[before:] == [f"/{mode}/{VERSION}/{ASSET}"]
    assert sorted(os.listdir(bridge_folder(host))) == []
    status = host.call("mcp_bridge_status")
    assert status["state"] == "not_installed" and status["installedVersion"] is None


@pytest.mark.parametrize("base", [
    lambda r: r.base("ok", scheme="http"),          # not HTTPS
    lambda r: r.base("ok", host="127.0.0.1"),       # not a release host
])
def test_an_address_the_download_check_refuses_is_never_requested(start_host, certs, release, base):
    host = installer(start_host, certs, base(release))
    before = len(release.requests)
    assert host.error_of("mcp_bridge_install", timeout=150) == "bridge_download_failed"
    assert release.requests[before:] == []
    assert not (bridge_folder(host) / ".staging").exists()


def test_the_verified_bridge_is_installed_runnable_and_recorded(start_host, certs, release):
    host = installer(start_host, certs, release.base("ok"))
    folder = bridge_folder(host)
    program = folder / "zolvet-mcp-bridge"
    assert host.call("mcp_bridge_status") == {
        "state": "not_installed", "path": str(program), "installedVersion": None, "appVersion": VERSION}

    assert host.call("mcp_bridge_install", timeout=150) == {
        "state": "installed", "path": str(program), "installedVersion": VERSION, "appVersion": VERSION}
    assert program.read_bytes() == release.bridge
    assert stat.S_IMODE(program.stat().st_mode) == 0o755
    assert sorted(os.listdir(folder)) == ["installed.json", "zolvet-mcp-bridge"]
    record = json.loads((folder / "installed.json").read_text())
    assert list(record) == ["version", "sha256", "installedAt"] and record["version"] == VERSION
    usage = subprocess.run([str(program), "-h"], capture_output=True, text=True, timeout=60)
    assert usage.returncode == 0 and usage.stderr.startswith("zolvet-mcp-bridge [--url http://127.0.0.1:8762/mcp]")

    # A status query clears what an interrupted install left behind.
    (folder / ".staging").mkdir()
    (folder / ".staging" / "bridge.part").write_bytes(b"half")
    assert host.call("mcp_bridge_status")["state"] == "installed"
    assert not (folder / ".staging").exists()

    # Installing again replaces the program in place, once more verified.
    assert host.call("mcp_bridge_install", timeout=150)["state"] == "installed"
    assert sorted(os.listdir(folder)) == ["installed.json", "zolvet-mcp-bridge"]
    program.unlink()
    assert host.call("mcp_bridge_status")["state"] == "not_installed"
