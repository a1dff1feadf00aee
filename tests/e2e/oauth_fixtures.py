"""An OAuth 2.0 authorization server (oauthlib) for one client, and nginx with fixed token answers."""
import http.server
import threading
import urllib.parse

import pytest
from oauthlib.oauth2 import RequestValidator, Server

from http_fixtures import NGINX_HTTP_HEAD, free_port, run_nginx, stop

CLIENT_ID = "zolvet-test"
CLIENT_SECRET = "s3cret+/="


class Client:
    client_id = CLIENT_ID


class Validator(RequestValidator):
    """One client; a secret is checked when one is sent, PKCE when the code was issued with it."""

    def __init__(self):
        self.codes = {}
        self.refresh_tokens = {}

    def client_authentication_required(self, request, *args, **kwargs):
        return bool(request.client_secret)

    def authenticate_client(self, request, *args, **kwargs):
        request.client = Client()
        return request.client_id == CLIENT_ID and request.client_secret == CLIENT_SECRET

    def authenticate_client_id(self, client_id, request, *args, **kwargs):
        request.client = Client()
        return client_id == CLIENT_ID

    def validate_client_id(self, client_id, request, *args, **kwargs):
        return client_id == CLIENT_ID

    def validate_redirect_uri(self, client_id, redirect_uri, request, *args, **kwargs):
        return redirect_uri.startswith("http://127.0.0.1:")

    def get_default_redirect_uri(self, client_id, request, *args, **kwargs):
        return None

    def validate_response_type(self, client_id, response_type, client, request, *args, **kwargs):
        return response_type == "code"

    def validate_scopes(self, client_id, scopes, client, request, *args, **kwargs):
        return True

    def get_default_scopes(self, client_id, request, *args, **kwargs):
        return ["read"]

    def is_pkce_required(self, client_id, request):
        return True

    def save_authorization_code(self, client_id, code, request, *args, **kwargs):
        self.codes[code["code"]] = {"redirect_uri": request.redirect_uri, "challenge": request.code_challenge,
                                    "method": request.code_challenge_method, "scopes": request.scopes}

    def validate_code(self, client_id, code, client, request, *args, **kwargs):
        issued = self.codes.get(code)
        if not issued:
            return False
        request.scopes = issued["scopes"]
        request.user = "user"
        return True

    def get_code_challenge(self, code, request):
        return self.codes[code]["challenge"]

    def get_code_challenge_method(self, code, request):
        return self.codes[code]["method"]

    def confirm_redirect_uri(self, client_id, code, redirect_uri, client, request, *args, **kwargs):
        return self.codes[code]["redirect_uri"] == redirect_uri

    def invalidate_authorization_code(self, client_id, code, request, *args, **kwargs):
        del self.codes[code]

    def validate_grant_type(self, client_id, grant_type, client, request, *args, **kwargs):
        return grant_type in ("authorization_code", "client_credentials", "refresh_token")

    def save_bearer_token(self, token, request, *args, **kwargs):
        if "refresh_token" in token:
            self.refresh_tokens[token["refresh_token"]] = token.get("scope", "read").split()

    def validate_refresh_token(self, refresh_token, client, request, *args, **kwargs):
        if refresh_token not in self.refresh_tokens:
            return False
        request.user = "user"
        return True

    def get_original_scopes(self, refresh_token, request, *args, **kwargs):
        return self.refresh_tokens[refresh_token]

    def revoke_token(self, token, token_type_hint, request, *args, **kwargs):
        self.refresh_tokens.pop(token, None)


class LocalHttpServer:
    """A threaded http.server on a free loopback port, serving `handler`."""

    def serve(self, handler):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class AuthServer(LocalHttpServer):
    """oauthlib behind http.server: GET /authorize redirects, POST /token answers. Records every token request."""

    def __init__(self):
        self.validator = Validator()
        self.server = Server(self.validator)
        self.requests = []  # (ordered form pairs, headers as a dict with lower-case names, raw body)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                uri = f"http://127.0.0.1:{outer.port}{self.path}"
                headers, body, status = outer.server.create_authorization_response(uri, scopes=["read"])
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body or "")))
                self.end_headers()
                self.wfile.write((body or "").encode())

            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                headers = {k.lower(): v for k, v in self.headers.items()}
                outer.requests.append((urllib.parse.parse_qsl(raw, keep_blank_values=True), headers, raw))
                uri = f"http://127.0.0.1:{outer.port}{self.path}"
                out_headers, body, status = outer.server.create_token_response(
                    uri, "POST", raw, {k: v for k, v in self.headers.items()})
                data = (body or "").encode()
                self.send_response(status)
                for name, value in out_headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.serve(Handler)


@pytest.fixture
def auth_server():
    server = AuthServer()
    yield server
    server.close()


TOKEN_NGINX_CONF = NGINX_HTTP_HEAD + """
    server {{
        listen 127.0.0.1:{port};
        location = /fixed {{ default_type application/json;
            return 200 '{{"access_token":"tok","token_type":"Bearer","expires_in":3600,"scope":"read"}}'; }}
        location = /only-access {{ default_type application/json; return 200 '{{"access_token":"a1"}}'; }}
        location = /html {{ default_type text/html; return 200 '<html><body>Sign in</body></html>'; }}
        location = /expires-string {{ default_type application/json;
            return 200 '{{"access_token":"leak","expires_in":"3600"}}'; }}
        location = /expires-negative {{ default_type application/json; return 200 '{{"access_token":"a","expires_in":-1}}'; }}
        location = /expires-fraction {{ default_type application/json; return 200 '{{"access_token":"a","expires_in":1.5}}'; }}
        location = /form {{ default_type application/x-www-form-urlencoded; return 200 'access_token=leak&token_type=bearer'; }}
        location = /bad-request {{ default_type application/json; return 400 '{{"error":"invalid_grant"}}'; }}
        location = /no-phrase {{ default_type text/plain; return 599 'odd'; }}
        location = /latin1 {{ default_type 'text/plain; charset=ISO-8859-1'; return 400 'caf\xe9'; }}
        location = /sjis {{ default_type 'text/plain; charset="shift_jis"'; return 400 '\x93\xfa\x96{{'; }}
        location = /unknown-charset {{ default_type 'text/plain; charset=klingon'; return 400 'caf\xc3\xa9 \xff'; }}
        location = /bom {{ default_type 'text/plain; charset=iso-8859-1'; return 400 '\xef\xbb\xbfcaf\xc3\xa9'; }}
    }}
}}
"""


class TokenNginx:
    def __init__(self, folder):
        self.port = free_port()
        # Byte escapes become the raw bytes nginx answers with.
        self.proc = run_nginx(folder, TOKEN_NGINX_CONF.format(prefix=folder, port=self.port), (self.port,))

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


@pytest.fixture(scope="module")
def token_nginx(tmp_path_factory):
    server = TokenNginx(tmp_path_factory.mktemp("token-nginx"))
    yield server
    stop(server.proc)


class HostileTokenServer(LocalHttpServer):
    """Answers every POST with the status and body (and content type, when
    given third) registered for its path."""

    def __init__(self):
        self.answers = {}
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                status, body, *kind = outer.answers[self.path]
                self.send_response(status)
                self.send_header("Content-Type", kind[0] if kind else "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.serve(Handler)


@pytest.fixture
def hostile_token_server():
    server = HostileTokenServer()
    yield server
    server.close()
