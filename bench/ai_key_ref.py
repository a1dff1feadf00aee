#!/usr/bin/python3
"""What an AI-key reference costs a request, through zolvet-host (Release
build): the same HTTPS request to the provider's host, once with the header
`Authorization: Bearer zolvet-vault-ai-key:openai` (the key looked up in the
vault and written in) and once with the key written in by the caller. The
vault holds `items` items (1 KiB notes, the key item written last), so the
lookup has the whole listing to pass. Goal: at most 0.3 ms more.

The request goes to a local nginx through a CONNECT proxy (spoken to over
TLS, as the client does for https URLs) in this process
that tunnels every CONNECT to the nginx, so the provider's host name never leaves
the machine. Calls alternate keyed/written-in one by one; each round gives
the median per call of each, the figure is the median of the rounds.

usage: bench/ai_key_ref.py <path to zolvet-host, Release build> [items=1000] [calls=200] [rounds=5]
"""
import asyncio
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from http_vs_curl import HostProcess, free_port, issue_cert, make_certs as make_certs_for  # noqa: E402
from vault_items import PASSPHRASE, plant  # noqa: E402

KEY = "sk-bench-0123456789abcdef"
REF = "zolvet-vault-ai-key:openai"
URL = "https://api.openai.com/v1/models"


def make_certs(folder: Path):
    """A test authority and a certificate for the provider's host signed by it."""
    ca, cert, key = make_certs_for(folder, "api.openai.com")
    # The proxy of https URLs is spoken to over TLS too, as 127.0.0.1.
    issue_cert(folder, "proxy", "127.0.0.1")
    return ca, cert, key


def start_nginx(folder: Path):
    ca, cert, key = make_certs(folder)
    port = free_port()
    conf = folder / "nginx.conf"
    conf.write_text(f"""
daemon off; master_process off; worker_processes 1;
error_log {folder}/error.log warn; pid {folder}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {folder}/body; proxy_temp_path {folder}/proxy; fastcgi_temp_path {folder}/fcgi;
    uwsgi_temp_path {folder}/uwsgi; scgi_temp_path {folder}/scgi;
    server {{ listen 127.0.0.1:{port} ssl; ssl_certificate {cert}; ssl_certificate_key {key};
             location / {{ return 200 "ok"; }} }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(folder), "-c", str(conf), "-e", str(folder / "error.log")])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    return proc, port, ca


class ConnectProxy:
    """Every CONNECT (over TLS) is tunnelled to 127.0.0.1:<port>, on one asyncio thread."""

    def __init__(self, upstream_port, folder: Path):
        self.upstream_port = upstream_port
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(folder / "proxy.pem", folder / "proxy.key")
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait(10)

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=self.context))
        self.port = server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    async def _serve(self, reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.upstream_port)
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")

            async def pump(src, dst):
                try:
                    while data := await src.read(65536):
                        dst.write(data)
                        await dst.drain()
                except (ConnectionError, asyncio.IncompleteReadError):
                    pass
                finally:
                    dst.close()

            await asyncio.gather(pump(reader, up_writer), pump(up_reader, writer))
        except (ConnectionError, asyncio.IncompleteReadError):
            writer.close()


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    exe = argv[1]
    items = int(argv[2]) if len(argv) > 2 else 1000
    calls = int(argv[3]) if len(argv) > 3 else 200
    rounds = int(argv[4]) if len(argv) > 4 else 5
    folder = Path(tempfile.mkdtemp(prefix="zolvet-ai-key-bench-"))
    nginx, port, ca = start_nginx(folder)
    proxy = ConnectProxy(port, folder)
    home = str(folder / "home")
    os.makedirs(home)
    try:
        host = HostProcess(exe, home)
        host.call("vault_status", {})
        db = os.path.join(home, "d", "com.zolvet.app", "users", "_local", "zolvet.db")
        plant(db, str(uuid.uuid4()), os.urandom(32), items)
        host.call("vault_unlock_with_secret", {"secret": PASSPHRASE})
        host.call("vault_put_item", {"item": {"type": "custom", "name": "__ai_key_openai", "data": {"apiKey": KEY}}})
        assert len(host.call("vault_list", {})) == items + 1

        def request(auth):
            return {"request": {"method": "GET", "url": URL, "headers": {"Authorization": f"Bearer {auth}"},
                                "tls": {"client_certs": [], "ca_certs": [ca], "verify_ssl": True},
                                "proxy": {"enabled": True, "proxy_type": "https", "host": "127.0.0.1",
                                          "port": proxy.port}}}

        def timed(auth):
            start = time.perf_counter()
            assert host.call("send_http_request", request(auth))["status"] == 200
            return time.perf_counter() - start

        timed(REF), timed(KEY)  # warm-up
        keyed_medians, written_medians = [], []
        for _ in range(rounds):
            keyed, written = [], []
            for _ in range(calls):
                keyed.append(timed(REF))
                written.append(timed(KEY))
            keyed_medians.append(statistics.median(keyed))
            written_medians.append(statistics.median(written))
        host.close()
        a, b = statistics.median(keyed_medians), statistics.median(written_medians)
        print(f"(d) HTTPS request with an AI-key reference, vault of {items + 1} items, median of {rounds} rounds of "
              f"{calls}: {a * 1000:.3f} ms; with the key written in {b * 1000:.3f} ms: "
              f"{(a - b) * 1000:+.3f} ms (goal <= +0.3 ms)")
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
