"""Encoded response bodies from nginx serving precompressed files: decoded
as they arrive (a small body that expands hugely is spooled, never held
whole), and a body whose encoded stream stops short is an error."""
import os
import zlib
from pathlib import Path

import brotli
import pytest

from http_fixtures import NGINX_HTTP_HEAD, free_port, request, run_nginx, send, send_error, stop

ZEROS = 100 * 1024 * 1024
TEXT = "".join(f"line {i} of an encoded body \u00fc\n" for i in range(20_000)).encode()

CONF = NGINX_HTTP_HEAD + """
    types {{ }}
    default_type text/plain;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location ~ \\.gz$ {{ add_header Content-Encoding gzip; }}
        location ~ \\.br$ {{ add_header Content-Encoding br; }}
        location ~ \\.gzbr$ {{ add_header Content-Encoding "gzip, br"; }}
    }}
}}
"""


def gzip_stream(chunks):
    encoder = zlib.compressobj(9, zlib.DEFLATED, 31)
    return b"".join(encoder.compress(c) for c in chunks) + encoder.flush()


@pytest.fixture(scope="module")
def encoded_site(tmp_path_factory):
    folder = tmp_path_factory.mktemp("nginx-encoded")
    root = folder / "www"
    root.mkdir()
    (root / "zeros.gz").write_bytes(gzip_stream(bytes(1024 * 1024) for _ in range(ZEROS // (1024 * 1024))))
    text_gz = gzip_stream([TEXT])
    (root / "text.gz").write_bytes(text_gz)
    (root / "truncated.gz").write_bytes(text_gz[:-8])
    (root / "text.br").write_bytes(brotli.compress(TEXT))
    (root / "text.gzbr").write_bytes(brotli.compress(text_gz))
    port = free_port()
    proc = run_nginx(folder, CONF.format(prefix=folder, root=root, port=port), (port,))
    yield f"http://127.0.0.1:{port}"
    stop(proc)


def test_a_small_body_that_expands_to_100_mib_is_spooled(host, encoded_site):
    r = send(host, request(f"{encoded_site}/zeros.gz"), timeout=180)
    assert r["size"] == ZEROS and r["data"] == "" and r["temp_file"]
    spooled = Path(r["temp_file"])
    assert spooled.stat().st_size == ZEROS
    with spooled.open("rb") as f:
        while block := f.read(4 * 1024 * 1024):
            assert block.count(0) == len(block)
    os.remove(spooled)


@pytest.mark.parametrize("path", ["/text.gz", "/text.br", "/text.gzbr"])
def test_encoded_text_is_decoded(host, encoded_site, path):
    r = send(host, request(f"{encoded_site}{path}"))
    assert r["size"] == len(TEXT) and r["data"] == TEXT.decode()


def test_a_truncated_gzip_body_is_a_decoding_error(host, encoded_site):
    error = send_error(host, request(f"{encoded_site}/truncated.gz"))
    assert error.startswith("error decoding response body: "), error
