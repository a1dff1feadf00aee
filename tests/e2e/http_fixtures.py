"""Real peers for the HTTP tests, all on 127.0.0.1 and started per module:
nginx (static files, status codes, a TLS site with HTTP/2, a TLS site with
HTTP/1.1 only, a site that demands a client certificate, an event stream),
nghttpd (HTTP/2 without TLS), tinyproxy (with and without basic
authentication) and a small Python echo server."""
import base64
import contextlib
import datetime
import http.server
import json
import os
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse
from email.parser import BytesParser
from email.policy import HTTP as HTTP_POLICY
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import NameOID

PNG_BYTES = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
EVENTS_TEXT = "data: one\n\ndata: zwei \u00fc\n\ndata: three\n\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), 0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"port {port} not listening")




class Listener:
    """A socket listening on 127.0.0.1 whose connections one daemon thread
    hands to handle(conn), one after another, until close(). With threaded,
    each connection gets a daemon thread of its own for handle(conn)."""

    def __init__(self, handle, backlog=16, threaded=False):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, args=(handle, threaded), daemon=True)
        self._thread.start()

    def _serve(self, handle, threaded):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if threaded:
                threading.Thread(target=handle, args=(conn,), daemon=True).start()
            else:
                handle(conn)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        self.sock.close()
        self._thread.join(2)

def pump(src, dst, on_data=None):
    """Copies src to dst until either side ends, then shuts both down.
    on_data sees each chunk before it is sent."""
    try:
        while data := src.recv(65536):
            if on_data:
                on_data(data)
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

def stop(proc, timeout=10):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# ---------------------------------------------------------------- certificates

def _key():
    return ec.generate_private_key(ec.SECP256R1())


def _cert(subject_cn, key, issuer_cert=None, issuer_key=None, ca=False, san=None, client=False):
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject_cn)])
    b = (x509.CertificateBuilder()
         .subject_name(name)
         .issuer_name(issuer_cert.subject if issuer_cert else name)
         .public_key(key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=30))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if san:
        b = b.add_extension(x509.SubjectAlternativeName(san), critical=False)
    if client:
        b = b.add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
    return b.sign(issuer_key or key, hashes.SHA256())


def _pem(obj):
    if isinstance(obj, x509.Certificate):
        return obj.public_bytes(serialization.Encoding.PEM)
    return obj.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class Certs:
    """A test CA, a server certificate for 127.0.0.1 and localhost, and a
    client certificate (PEM pair and PKCS #12 with the password "secret")."""

    def __init__(self, folder: Path):
        import ipaddress
        folder.mkdir(parents=True, exist_ok=True)
        ca_key = _key()
        ca = _cert("Zolvet Test CA", ca_key, ca=True)
        server_key = _key()
        server = _cert("127.0.0.1", server_key, ca, ca_key, san=[
            x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")])
        client_key = _key()
        client = _cert("zolvet-client", client_key, ca, ca_key, client=True)
        self.ca = folder / "ca.pem"
        self.server_cert = folder / "server.pem"
        self.server_key = folder / "server.key"
        self.client_cert = folder / "client.pem"
        self.client_key = folder / "client.key"
        self.client_pfx = folder / "client.pfx"
        self.ca.write_bytes(_pem(ca))
        self.server_cert.write_bytes(_pem(server))
        self.server_key.write_bytes(_pem(server_key))
        self.client_cert.write_bytes(_pem(client))
        self.client_key.write_bytes(_pem(client_key))
        self.client_pfx.write_bytes(pkcs12.serialize_key_and_certificates(
            b"client", client_key, client, None, serialization.BestAvailableEncryption(b"secret")))


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return Certs(tmp_path_factory.mktemp("certs"))


# ----------------------------------------------------------------------- nginx

# Every nginx of the tests: one process in the foreground, its files under
# its own folder; a conf is this head, then its own http block lines.
NGINX_HTTP_HEAD = """daemon off;
master_process off;
worker_processes 1;
error_log {prefix}/error.log warn;
pid {prefix}/nginx.pid;
events {{ worker_connections 512; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    keepalive_requests 100000;"""


def run_nginx(folder: Path, conf_text: str, ports) -> subprocess.Popen:
    """Writes the conf (byte escapes in it become raw bytes), starts nginx and
    waits for every port."""
    conf = folder / "nginx.conf"
    conf.write_bytes(conf_text.encode("latin-1"))
    proc = subprocess.Popen(["nginx", "-p", str(folder), "-c", str(conf), "-e", str(folder / "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for port in ports:
        wait_port(port, proc)
    return proc


NGINX_CONF = NGINX_HTTP_HEAD + """
    types {{ text/plain txt; image/png png; application/json json; application/octet-stream bin; }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{http_port};
        root {root};
        gzip on;
        gzip_min_length 1;
        gzip_types text/plain;
        location = /status/299 {{ return 299 "odd status"; }}
        location = /events {{ default_type text/event-stream; }}
        location = /octet-json {{ default_type application/octet-stream; }}
    }}
    server {{
        listen 127.0.0.1:{h2_port} ssl http2;
        ssl_certificate {server_cert};
        ssl_certificate_key {server_key};
        root {root};
        location = /protocol {{ return 200 "$server_protocol"; }}
    }}
    server {{
        listen 127.0.0.1:{h1_port} ssl;
        ssl_certificate {server_cert};
        ssl_certificate_key {server_key};
        root {root};
        location = /protocol {{ return 200 "$server_protocol"; }}
    }}
    server {{
        listen 127.0.0.1:{mtls_port} ssl;
        ssl_certificate {server_cert};
        ssl_certificate_key {server_key};
        ssl_client_certificate {ca};
        ssl_verify_client on;
        location = /whoami {{ return 200 "$ssl_client_s_dn"; }}
    }}
}}
"""


class Nginx:
    def __init__(self, folder: Path, certs: Certs):
        self.root = folder / "www"
        self.root.mkdir(parents=True)
        (self.root / "hello.txt").write_text("hello from nginx\n")
        (self.root / "one-k.txt").write_bytes(b"k" * 1024)
        (self.root / "exact.bin").write_bytes(os.urandom(4 * 1024 * 1024))
        (self.root / "big.bin").write_bytes(os.urandom(4 * 1024 * 1024 + 1))
        (self.root / "pixel.png").write_bytes(PNG_BYTES)
        (self.root / "octet-json").write_text('{"a": 1}')
        (self.root / "events").write_text(EVENTS_TEXT)
        self.http_port, self.h2_port, self.h1_port, self.mtls_port = (free_port() for _ in range(4))
        conf = NGINX_CONF.format(
            prefix=folder, root=self.root, http_port=self.http_port, h2_port=self.h2_port, h1_port=self.h1_port,
            mtls_port=self.mtls_port, server_cert=certs.server_cert, server_key=certs.server_key, ca=certs.ca)
        self.proc = run_nginx(folder, conf, (self.http_port, self.h2_port, self.h1_port, self.mtls_port))

    def url(self, path):
        return f"http://127.0.0.1:{self.http_port}{path}"


@pytest.fixture(scope="module")
def nginx(tmp_path_factory, certs):
    server = Nginx(tmp_path_factory.mktemp("nginx"), certs)
    yield server
    stop(server.proc)


# --------------------------------------------------------------------- nghttpd

@pytest.fixture(scope="module")
def h2c_server(tmp_path_factory):
    """nghttpd speaking HTTP/2 without TLS; answers the base URL."""
    root = tmp_path_factory.mktemp("h2c")
    (root / "hello.txt").write_text("hello over h2c\n")
    port = free_port()
    proc = subprocess.Popen(["nghttpd", "--no-tls", "-d", str(root), "-a", "127.0.0.1", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc)
    yield f"http://127.0.0.1:{port}"
    stop(proc)


# ------------------------------------------------------------------- tinyproxy

class Tinyproxy:
    def __init__(self, folder: Path, auth=None):
        folder.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.log = folder / "tinyproxy.log"
        lines = [
            f"Port {self.port}", "Listen 127.0.0.1", "Allow 127.0.0.1", "Timeout 30",
            f"LogFile \"{self.log}\"", "LogLevel Info", "MaxClients 50",
            # Tunnels only to a port nothing uses: an https request that went
            # through this proxy would fail.
            "ConnectPort 1",
        ]
        if os.geteuid() == 0:
            lines += ["User nobody", "Group nogroup"]
            os.chmod(folder, 0o777)
        if auth:
            lines.append(f"BasicAuth {auth[0]} {auth[1]}")
        conf = folder / "tinyproxy.conf"
        conf.write_text("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)


@pytest.fixture(scope="module")
def tinyproxy(tmp_path_factory):
    p = Tinyproxy(tmp_path_factory.mktemp("tinyproxy"))
    yield p
    stop(p.proc)


@pytest.fixture(scope="module")
def tinyproxy_auth(tmp_path_factory):
    p = Tinyproxy(tmp_path_factory.mktemp("tinyproxy-auth"), auth=("proxyuser", "proxypass"))
    yield p
    stop(p.proc)


# ----------------------------------------------------------------- echo server

class EchoHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _echo(self):
        body = self.request_body
        out = {"method": self.command, "path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
               "body_base64": base64.b64encode(body).decode(),
               "cookie_fields": self.headers.get_all("Cookie") or []}
        ctype = self.headers.get("Content-Type", "")
        if ctype.startswith("multipart/form-data"):
            msg = BytesParser(policy=HTTP_POLICY).parsebytes(
                b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
            out["parts"] = [{"name": p.get_param("name", header="content-disposition"),
                             "filename": p.get_filename(),
                             "content_type": p.get("Content-Type"),
                             "data_base64": base64.b64encode(p.get_payload(decode=True) or b"").decode()}
                            for p in msg.iter_parts()]
        self._send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])

    def _route(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.request_body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        path = url.path
        if path == "/echo":
            return self._echo()
        if path.startswith("/loop/"):
            n = int(path.rsplit("/", 1)[1])
            return self._send(302, b"", [("Location", f"/loop/{n + 1}")])
        if path == "/redirect":
            return self._send(int(q.get("status", 302)), b"", [("Location", q["to"])])
        if path == "/cookie-then-echo":
            return self._send(302, b"", [("Set-Cookie", "session=abc; Path=/"), ("Location", "/echo")])
        if path == "/headers":
            self.send_response(200)
            self.send_header("Set-Cookie", "first=1")
            self.send_header("Set-Cookie", "second=2")
            self.send_header("X-Latin", "caf\xe9")
            self.send_header("X-Plain", "fine\tvalue")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
            return
        if path == "/length":
            n = int(q["n"])
            return self._send(200, b"x" * n, [("Content-Type", "text/plain")])
        if path == "/nolength":
            n = int(q["n"])
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"x" * n)
            self.close_connection = True
            return
        if path == "/hang":
            time.sleep(float(q.get("s", 5)))
            return self._send(200, b"late")
        if path == "/sse":
            return self._sse(q)
        if path == "/json-as-sse-id":
            return self._send(200, b'{"a":1}', [("Content-Type", "application/json")])
        return self._send(404, b"no route")

    def _sse(self, q):
        """Pieces separated by "|" in `pieces` (Base64 of raw bytes when
        `raw` is set), sent with a pause between them; `forever` keeps
        sending until the client goes away; `short` announces more than it
        sends."""
        self.send_response(200)
        content_type = q.get("type", "text/event-stream; charset=utf-8")
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Cache-Control", "no-cache")
        if "short" in q:
            self.send_header("Content-Length", "1000")  # more than will come
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        pause = float(q.get("pause", 0.15))
        try:
            if "forever" in q:
                n = 0
                while True:
                    self.wfile.write(f"data: tick {n}\n\n".encode())
                    self.wfile.flush()
                    n += 1
                    time.sleep(pause)
            for piece in q.get("pieces", "").split("|"):
                data = base64.b64decode(piece) if "raw" in q else piece.encode()
                self.wfile.write(data)
                self.wfile.flush()
                time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = _route


@contextlib.contextmanager
def serving_http(handler):
    """A threading http.server on 127.0.0.1 answering with `handler`; yields its port."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


class EchoServer:
    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoHandler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path, host="127.0.0.1"):
        return f"http://{host}:{self.port}{path}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def echo():
    server = EchoServer()
    yield server
    server.close()


# --------------------------------------------------------------------- helpers

def request(url, method="GET", **fields):
    """An HttpRequest record with empty headers unless given."""
    r = {"method": method, "url": url, "headers": fields.pop("headers", {})}
    r.update(fields)
    return r


def send(host, req, timeout=60):
    return host.call("send_http_request", {"request": req}, timeout=timeout)


def send_error(host, req, timeout=60):
    return host.error_of("send_http_request", {"request": req}, timeout=timeout)


USER_PREFS = {"http_version": "auto", "follow_redirects": True, "timeout_ms": 30000, "max_response_bytes": 0}
