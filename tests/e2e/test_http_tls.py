"""TLS trust, client certificates and HTTP/2 against nginx and nghttpd."""
import subprocess

from http_fixtures import USER_PREFS, certs, h2c_server, nginx, request, send, send_error  # noqa: F401


def tls(certs, verify=True, client_certs=(), ca=True):
    return {"client_certs": list(client_certs), "ca_certs": [str(certs.ca)] if ca else [], "verify_ssl": verify}


def test_server_certificate_verification(host, nginx, certs):
    url = f"https://127.0.0.1:{nginx.h2_port}/hello.txt"
    err = send_error(host, request(url))
    assert err.startswith(f"error sending request for url ({url}): ")
    assert send(host, request(url, tls=tls(certs)))["data"] == "hello from nginx\n"
    # verify_ssl false is honoured only with all four of the user's request preferences.
    assert send(host, request(url, tls=tls(certs, verify=False, ca=False), **USER_PREFS))["status"] == 200
    partial = dict(USER_PREFS)
    del partial["max_response_bytes"]
    assert send_error(host, request(url, tls=tls(certs, verify=False, ca=False), **partial)) == err
    missing_ca = {"client_certs": [], "ca_certs": ["/nonexistent/ca.pem"], "verify_ssl": False}
    assert send_error(host, request(url, tls=missing_ca)).startswith("TLS configuration error: ")
    not_pem = {"client_certs": [], "ca_certs": [str(certs.server_key)], "verify_ssl": True}
    assert send_error(host, request(url, tls=not_pem)).startswith("TLS configuration error: ")


def test_http2_is_negotiated_or_the_call_fails(host, nginx, certs):
    h2 = f"https://127.0.0.1:{nginx.h2_port}/protocol"
    h1 = f"https://127.0.0.1:{nginx.h1_port}/protocol"
    assert send(host, request(h2, tls=tls(certs)))["data"] == "HTTP/2.0"
    assert send(host, request(h2, tls=tls(certs), http_version="2"))["data"] == "HTTP/2.0"
    assert send(host, request(h2, tls=tls(certs), http_version="1.1"))["data"] == "HTTP/1.1"
    assert send(host, request(h1, tls=tls(certs)))["data"] == "HTTP/1.1"
    err = send_error(host, request(h1, tls=tls(certs), http_version="2"))
    assert err.startswith(f"http2_not_negotiated: error sending request for url ({h1}): "), err


def test_http2_without_tls_starts_at_once(host, h2c_server):
    r = send(host, request(f"{h2c_server}/hello.txt", http_version="2"))
    assert r["data"] == "hello over h2c\n"


def test_client_certificate_chosen_by_host(host, nginx, certs):
    url = f"https://127.0.0.1:{nginx.mtls_port}/whoami"
    pem = {"domain": "127.0.0.1", "cert_type": "pem", "cert_path": str(certs.client_cert),
           "key_path": str(certs.client_key)}
    pfx = {"domain": "*.0.0.1", "cert_type": "pfx", "cert_path": str(certs.client_pfx), "passphrase": "secret"}
    other = {"domain": "example.com", "cert_type": "pem", "cert_path": "/broken/path"}
    assert send(host, request(url, tls=tls(certs)))["status"] == 400  # nginx: no certificate sent
    for chosen in (pem, pfx):
        r = send(host, request(url, tls=tls(certs, client_certs=[other, chosen])))
        assert (r["status"], r["data"]) == (200, "CN=zolvet-client"), chosen
    upper = dict(pem, cert_type="PEM")
    assert send_error(host, request(url, tls=tls(certs, client_certs=[upper]))) == \
        "TLS configuration error: Unknown cert type"
    no_key = {k: v for k, v in pem.items() if k != "key_path"}
    assert send_error(host, request(url, tls=tls(certs, client_certs=[no_key]))) == \
        "TLS configuration error: PEM cert requires key_path"
    # Archives made with the older default encryption (RC2-40) open too.
    legacy = certs.client_pfx.with_name("legacy.pfx")
    subprocess.run(["openssl", "pkcs12", "-export", "-legacy", "-in", str(certs.client_cert), "-inkey",
                    str(certs.client_key), "-out", str(legacy), "-passout", "pass:secret"], check=True)
    r = send(host, request(url, tls=tls(certs, client_certs=[dict(pfx, cert_path=str(legacy))])))
    assert (r["status"], r["data"]) == (200, "CN=zolvet-client")
    wrong_password = dict(pfx, passphrase="wrong")
    assert send_error(host, request(url, tls=tls(certs, client_certs=[wrong_password]))).startswith(
        "TLS configuration error: ")


def test_trusted_root_file_is_read_again_when_it_changes(host, nginx, certs, tmp_path):
    """A root file is parsed once and reused while it stays the same file;
    what each call sees is what reading the file again would give."""
    from http_fixtures import Certs
    url = f"https://127.0.0.1:{nginx.h2_port}/hello.txt"
    right = certs.ca.read_bytes()
    wrong = Certs(tmp_path / "other").ca.read_bytes()
    # Same size, so only the content tells them apart (PEM ignores text around the block).
    size = max(len(right), len(wrong))
    right, wrong = right + b"\n" * (size - len(right)), wrong + b"\n" * (size - len(wrong))
    roots = tmp_path / "roots.pem"
    trust = {"client_certs": [], "ca_certs": [str(roots)], "verify_ssl": True}

    roots.write_bytes(right)
    assert send(host, request(url, tls=trust))["status"] == 200
    assert send(host, request(url, tls=trust))["status"] == 200  # reused
    with open(roots, "r+b") as f:  # rewritten in place: same inode, same size
        f.write(wrong)
    assert send_error(host, request(url, tls=trust)).startswith(f"error sending request for url ({url}): ")
    replacement = tmp_path / "roots.new"
    replacement.write_bytes(right)
    replacement.rename(roots)  # replaced by another file
    assert send(host, request(url, tls=trust))["status"] == 200
    roots.unlink()
    assert send_error(host, request(url, tls=trust)) == "TLS configuration error: No such file or directory"
    roots.mkdir()  # there, but not a file that can be read
    assert send_error(host, request(url, tls=trust)).startswith("TLS configuration error: ")
