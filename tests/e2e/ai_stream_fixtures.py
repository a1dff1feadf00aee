"""Peers for the AI chat's event stream: nginx answering refusals and a
large event file to POST requests, and the HTTP fixtures' echo server with
one more route that reports the request it got as a data line."""
import base64
import json
import urllib.parse
from pathlib import Path

import pytest

from http_fixtures import NGINX_HTTP_HEAD, EchoHandler, EchoServer, free_port, run_nginx, stop

LARGE_LINES = 5000


def sse_url(echo, pieces=None, raw=None, **query):
    """A URL of the echo server's /sse route: `pieces` of text or `raw` bytes
    sent with a pause between them."""
    if raw is not None:
        query.update(raw="1", pieces="|".join(base64.b64encode(p).decode() for p in raw))
    elif pieces is not None:
        query["pieces"] = "|".join(pieces)
    return echo.url("/sse?" + urllib.parse.urlencode(query))

AI_NGINX_CONF = NGINX_HTTP_HEAD + """
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location = /unauthorized {{
            default_type application/json;
            return 401 '{{"error":{{"message":"Invalid API key","type":"auth"}}}}';
        }}
        location = /oops {{ default_type text/plain; return 500 "oops"; }}
        # Static files answer POST as they answer GET.
        location /events/ {{ default_type text/event-stream; error_page 405 =200 $uri; }}
    }}
}}
"""


class AiNginx:
    def __init__(self, folder: Path):
        root = folder / "www"
        (root / "events").mkdir(parents=True)
        line = "data: " + "x" * 93  # 100 bytes with its line feed
        (root / "events" / "large").write_text(
            "".join(f"{line[:-6]}{i:06d}\n" for i in range(LARGE_LINES)) + "data: [DONE]\n")
        self.port = free_port()
        self.proc = run_nginx(folder, AI_NGINX_CONF.format(prefix=folder, root=root, port=self.port), (self.port,))

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


@pytest.fixture(scope="module")
def ai_nginx(tmp_path_factory):
    server = AiNginx(tmp_path_factory.mktemp("ai-nginx"))
    yield server
    stop(server.proc)


class RequestEchoHandler(EchoHandler):
    """/request-as-sse answers one data line holding the request as JSON;
    /empty-404 and /latin1-400 refuse with an empty and a Latin-1 body."""

    def _route(self):
        if self.path == "/empty-404":
            return self._send(404)
        if self.path == "/latin1-400":
            return self._send(400, b"caf\xe9", [("Content-Type", "text/plain; charset=ISO-8859-1")])
        if not self.path.startswith("/request-as-sse"):
            return super()._route()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        report = {"method": self.command, "headers": [[k.lower(), v] for k, v in self.headers.items()],
                  "body": body.decode()}
        payload = ("data: " + json.dumps(report) + "\n\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = _route


class RequestEchoServer(EchoServer):
    def __init__(self):
        import http.server
        import threading
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RequestEchoHandler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()


@pytest.fixture(scope="module")
def sse_echo():
    server = RequestEchoServer()
    yield server
    server.close()
