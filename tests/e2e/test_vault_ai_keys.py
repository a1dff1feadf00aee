"""AI keys from the vault written into requests: a TLS peer on 127.0.0.1
with a certificate naming the providers' API hosts (issued by the test CA),
reached through a small CONNECT proxy that tunnels every CONNECT to it, so
nothing leaves the machine."""
import http.server
import ipaddress
import json
import socket
import ssl
import threading

import pytest
from cryptography import x509

from http_fixtures import EchoHandler, _cert, _key, _pem, pump, request, send, send_error
from vault_fixtures import PASSPHRASE, bootstrap

KEY = "sk-test-0123456789"
REF = "zolvet-vault-ai-key:openai"


class TlsPeer:
    """An echo server speaking TLS with a certificate for the providers' hosts,
    issued by a CA of its own (`ca`, the PEM file a request trusts)."""

    def __init__(self, folder, names=("api.openai.com", "openrouter.ai")):
        ca_key = _key()
        ca = _cert("Zolvet AI Test CA", ca_key, ca=True)
        key = _key()
        cert = _cert(names[0], key, ca, ca_key, san=[x509.DNSName(n) for n in names])
        # The same CA also names a host no request uses, for a peer that must fail verification.
        other_key = _key()
        (folder / "other.pem").write_bytes(_pem(_cert("other.test", other_key, ca, ca_key,
                                                      san=[x509.DNSName("other.test")])))
        (folder / "other.key").write_bytes(_pem(other_key))
        self.ca = folder / "ai-ca.pem"
        self.ca.write_bytes(_pem(ca))
        # The proxy is spoken to over TLS too (the client's proxy type for https URLs).
        proxy_key = _key()
        proxy_cert = _cert("127.0.0.1", proxy_key, ca, ca_key,
                           san=[x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])
        (folder / "proxy.pem").write_bytes(_pem(proxy_cert))
        (folder / "proxy.key").write_bytes(_pem(proxy_key))
        self.proxy_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.proxy_context.load_cert_chain(folder / "proxy.pem", folder / "proxy.key")
        (folder / "peer.pem").write_bytes(_pem(cert))
        (folder / "peer.key").write_bytes(_pem(key))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(folder / "peer.pem", folder / "peer.key")
        other = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        other.load_cert_chain(folder / "other.pem", folder / "other.key")
        self.servers = []
        self.port = self._serve(context)
        self.other_port = self._serve(other)

    def _serve(self, context):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoHandler)
        server.daemon_threads = True
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.servers.append(server)
        return server.server_address[1]

    def close(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()


class ConnectProxy:
    """Answers every CONNECT with a tunnel to the TLS peer; records the targets."""

    def __init__(self, peer_port, context):
        self.peer_port = peer_port
        self.context = context
        self.targets = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, raw):
        try:
            client = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk:
                client.close()
                return
            head += chunk
        line = head.split(b"\r\n", 1)[0].decode()
        self.targets.append(line.split(" ")[1])
        upstream = socket.create_connection(("127.0.0.1", self.peer_port))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
        pump(client, upstream)

    def close(self):
        self.sock.close()


@pytest.fixture(scope="module")
def peer(tmp_path_factory):
    p = TlsPeer(tmp_path_factory.mktemp("ai-peer"))
    proxy = ConnectProxy(p.port, p.proxy_context)
    p.proxy = proxy
    yield p
    proxy.close()
    p.close()


def via(peer, url, headers, verify=True, **extra):
    return request(url, headers=headers, tls={"client_certs": [], "ca_certs": [str(peer.ca)], "verify_ssl": verify},
                   proxy={"enabled": True, "proxy_type": "https", "host": "127.0.0.1", "port": peer.proxy.port},
                   **extra)


def put_key(host, provider, data, item_id=None):
    item = {"type": "custom", "name": f"__ai_key_{provider}", "data": data}
    if item_id:
        item["id"] = item_id
    return host.call("vault_put_item", {"item": item})["id"]


def test_the_key_reaches_the_provider_and_only_the_provider(host, peer):
    plain = {"X-Note": "no reference"}
    # Without a reference the vault is not consulted, also while it is locked.
    assert send(host, via(peer, "https://api.openai.com/echo", plain))["status"] == 200

    bootstrap(host)
    url = "https://api.openai.com/echo"
    both = {"Authorization": f"Bearer {REF}", "X-Api-Key": f"{REF}-2 {REF}", "X-Other": "kept"}
    assert send_error(host, via(peer, url, both)) == "vault_locked"
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    assert send_error(host, via(peer, url, both)) == "ai_key_missing"
    item_id = put_key(host, "openai", {"apiKey": ""})
    assert send_error(host, via(peer, url, both)) == "ai_key_missing"
    put_key(host, "openai", {"apiKey": KEY, "note": "ignored"}, item_id)

    for bad_url, headers, error in (
            ("https://api.openai.com/echo", {"A": "zolvet-vault-ai-key:OpenAI"}, "ai_key_unknown_provider"),
            ("https://api.openai.com/echo", {"A": "zolvet-vault-ai-key:mistral"}, "ai_key_unknown_provider"),
            ("https://openrouter.ai/echo", both, "ai_key_wrong_host"),
            ("http://api.openai.com/echo", both, "ai_key_wrong_host"),
            ("https://api.openai.com:8443/echo", both, "ai_key_wrong_host")):
        assert send_error(host, via(peer, bad_url, headers)) == error, (bad_url, headers)

    echoed = json.loads(send(host, via(peer, url + "?" + REF, both, body=REF, method="POST"))["data"])
    assert echoed["headers"]["authorization"] == f"Bearer {KEY}"
    assert echoed["headers"]["x-api-key"] == f"{KEY}-2 {KEY}"
    assert echoed["headers"]["x-other"] == "kept"
    assert REF in echoed["path"]  # the URL and the body are sent as written
    assert echoed["body_base64"]
    assert peer.proxy.targets[-1] == "api.openai.com:443"


def test_a_keyed_request_always_verifies_and_loses_the_key_on_a_redirect(host, peer, tmp_path):
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    put_key(host, "openai", {"apiKey": KEY})
    prefs = {"http_version": "auto", "follow_redirects": True, "timeout_ms": 30000, "max_response_bytes": 0}
    # A peer whose certificate names another host: the user may choose not to verify,
    # but never for a request that carries a key.
    untrusted = via(peer, "https://api.openai.com/echo", {"X-Api-Key": REF}, verify=False, **prefs)
    plain = dict(untrusted, headers={"X-Api-Key": "typed by the user"})
    peer.proxy.peer_port = peer.other_port
    try:
        assert send(host, plain)["status"] == 200
        error = send_error(host, untrusted)
    finally:
        peer.proxy.peer_port = peer.port
    assert "certificate" in error.lower() or "ssl" in error.lower(), error

    hop = via(peer, "https://api.openai.com/redirect?status=307&to=https://openrouter.ai/echo",
              {"X-Api-Key": REF, "Authorization": REF, "X-Other": "kept"})
    echoed = json.loads(send(host, hop)["data"])
    assert "x-api-key" not in echoed["headers"] and "authorization" not in echoed["headers"]
    assert echoed["headers"]["x-other"] == "kept"
    assert peer.proxy.targets[-1] == "openrouter.ai:443"
    same = via(peer, "https://api.openai.com/redirect?status=307&to=/echo", {"X-Api-Key": REF})
    assert json.loads(send(host, same)["data"])["headers"]["x-api-key"] == KEY


def test_the_first_matching_item_of_the_listing_gives_the_key(host, peer):
    """Two items carry the provider's key name: the one listed first wins,
    also among other items, and the next one once it is deleted."""
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    for i in range(20):
        host.call("vault_put_item", {"item": {"type": "note", "name": f"note {i}", "data": {"text": "x" * 100}}})
    first = put_key(host, "openai", {"apiKey": "sk-first"})
    host.call("vault_put_item", {"item": {"type": "note", "name": "between", "data": {"text": "y"}}})
    second = put_key(host, "openai", {"apiKey": "sk-second"})
    listed = [e["id"] for e in host.call("vault_list") if e["id"] in (first, second)]
    url = "https://api.openai.com/echo"
    echoed = json.loads(send(host, via(peer, url, {"Authorization": REF}))["data"])
    expected = {first: "sk-first", second: "sk-second"}
    assert echoed["headers"]["authorization"] == expected[listed[0]]
    host.call("vault_delete_item", {"id": listed[0]})
    echoed = json.loads(send(host, via(peer, url, {"Authorization": REF}))["data"])
    assert echoed["headers"]["authorization"] == expected[listed[1]]
