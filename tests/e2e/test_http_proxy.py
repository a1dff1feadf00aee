"""Proxies by scheme, bypass lists and proxy credentials, through tinyproxy."""
from http_fixtures import (certs, echo, nginx, request, send, send_error, tinyproxy,  # noqa: F401
                           tinyproxy_auth)


def proxy(p, kind="http", **extra):
    return {"enabled": True, "proxy_type": kind, "host": "127.0.0.1", "port": p.port, **extra}


def via_proxy(answer):
    return "tinyproxy" in answer["headers"].get("via", "")


def test_http_proxy_carries_http_but_not_https(host, nginx, certs, tinyproxy):
    plain = send(host, request(nginx.url("/hello.txt"), proxy=proxy(tinyproxy)))
    assert plain["data"] == "hello from nginx\n" and via_proxy(plain)
    # tinyproxy refuses tunnels to this port, so success means the request went directly.
    tls = {"client_certs": [], "ca_certs": [str(certs.ca)], "verify_ssl": True}
    secure = send(host, request(f"https://127.0.0.1:{nginx.h2_port}/hello.txt", tls=tls, proxy=proxy(tinyproxy)))
    assert secure["status"] == 200 and not via_proxy(secure)


def test_proxy_settings_that_leave_the_proxy_out(host, nginx, tinyproxy):
    url = nginx.url("/hello.txt")
    for settings in [proxy(tinyproxy, enabled=False), proxy(tinyproxy, "system"),
                     proxy(tinyproxy, no_proxy="example.com, 127.0.0.1;other"), proxy(tinyproxy, no_proxy="*"),
                     proxy(tinyproxy, "https")]:
        answer = send(host, request(url, proxy=settings))
        assert answer["status"] == 200 and not via_proxy(answer), settings
    assert send(host, request(url, proxy=proxy(tinyproxy, "gopher", enabled=False)))["status"] == 200
    err = send_error(host, request(url, proxy=proxy(tinyproxy, "gopher")))
    assert err.startswith("Failed to configure proxy: ")


def test_proxy_basic_authentication(host, nginx, tinyproxy_auth):
    url = nginx.url("/hello.txt")
    assert send(host, request(url, proxy=proxy(tinyproxy_auth)))["status"] == 407
    assert send(host, request(url, proxy=proxy(tinyproxy_auth, username="", password="proxypass")))["status"] == 407
    ok = send(host, request(url, proxy=proxy(tinyproxy_auth, username="proxyuser", password="proxypass")))
    assert ok["status"] == 200 and via_proxy(ok)
