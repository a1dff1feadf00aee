"""send_http_request through zolvet-host against nginx and the echo server."""
import base64
import json

from http_fixtures import (PNG_BYTES, USER_PREFS, echo, nginx, certs, request, send,  # noqa: F401
                           send_error)


def echoed(answer):
    return json.loads(answer["data"])


def test_small_text_response_record(host, nginx):
    r = send(host, request(nginx.url("/hello.txt")))
    assert list(r) == ["status", "status_text", "headers", "data", "time", "size", "temp_file"]
    assert r["status"] == 200 and r["status_text"] == "OK"
    assert r["data"] == "hello from nginx\n" and r["size"] == 17 and r["temp_file"] is None
    assert r["headers"]["content-type"] == "text/plain"
    assert all(name == name.lower() for name in r["headers"])


def test_compressed_bodies_are_decoded_even_when_the_request_asks_itself(host, nginx, echo):
    for headers in [{}, {"Accept-Encoding": "gzip"}, {"accept-encoding": "gzip;q=1"}]:
        r = send(host, request(nginx.url("/hello.txt"), headers=headers))
        assert r["headers"]["content-encoding"] == "gzip", headers
        assert (r["data"], r["size"]) == ("hello from nginx\n", 17), headers
        assert "data_base64" not in r
    # The client's own announcement goes out only when the request has neither
    # an Accept-Encoding nor a Range of its own.
    sent = [json.loads(send(host, request(echo.url("/echo"), headers=h))["data"])["headers"].get("accept-encoding")
            for h in [{}, {"Accept-Encoding": "identity"}, {"Range": "bytes=0-1"}]]
    assert sent == ["gzip, br, deflate", "identity", None]


def test_status_text_is_the_standard_phrase(host, nginx):
    missing = send(host, request(nginx.url("/no-such-file")))
    assert (missing["status"], missing["status_text"]) == (404, "Not Found")
    odd = send(host, request(nginx.url("/status/299")))
    assert (odd["status"], odd["status_text"], odd["data"]) == (299, "Unknown", "odd status")


def test_methods_and_versions_that_are_refused(host, echo):
    url = echo.url("/echo")
    assert send_error(host, request(url, "TRACE")) == "Unsupported HTTP method: TRACE"
    assert send_error(host, request(url, "foo")) == "Unsupported HTTP method: foo"
    assert send_error(host, request(url, http_version="HTTP/2")) == 'Unsupported HTTP version "HTTP/2"'
    # The client is built before the method is looked at: a bad proxy is reported first.
    bad_proxy = {"enabled": True, "proxy_type": "gopher", "host": "127.0.0.1", "port": 1}
    assert send_error(host, request(url, "foo", proxy=bad_proxy)).startswith("Failed to configure proxy: ")
    assert echoed(send(host, request(url, "patch", body="x")))["method"] == "PATCH"


def test_request_record_decoding_errors(host, echo):
    assert host.error_of("send_http_request", {"request": {"method": "GET", "url": echo.url("/echo")}}) == \
        "invalid args `request` for command `send_http_request`: missing field `headers`"
    assert host.error_of("send_http_request", {}) == \
        "invalid args `request` for command `send_http_request`: command send_http_request missing required key request"
    for bad in [{"timeout_ms": 1500.0}, {"timeout_ms": -1}, {"timeout_ms": "1500"}, {"headers": {"a": 1}},
                {"tls": {"client_certs": [], "verify_ssl": True}},
                {"proxy": {"enabled": True, "proxy_type": "http", "host": "h", "port": 70000}}]:
        err = host.error_of("send_http_request", {"request": request(echo.url("/echo"), **bad)})
        assert err.startswith("invalid args `request` for command `send_http_request`: "), (bad, err)
    # Unknown (camelCase) keys are ignored; null counts as absent.
    r = send(host, request(echo.url("/echo"), followRedirects=False, body=None, proxy=None, tls=None))
    assert r["status"] == 200


def test_default_and_user_headers(host, echo):
    seen = echoed(send(host, request(echo.url("/echo"))))["headers"]
    assert seen["user-agent"] == "Zolvet/1.1.3" and seen["accept"] == "*/*"
    assert "gzip" in seen["accept-encoding"] and "expect" not in seen
    seen = echoed(send(host, request(echo.url("/echo"), headers={"User-Agent": "mine/1", "X-Empty": ""})))["headers"]
    assert seen["user-agent"] == "mine/1" and seen["x-empty"] == ""


def test_body_is_sent_without_a_content_type_of_ours(host, echo):
    got = echoed(send(host, request(echo.url("/echo"), "POST", body="a=1&b=2")))
    assert base64.b64decode(got["body_base64"]) == b"a=1&b=2"
    assert "content-type" not in got["headers"]
    got = echoed(send(host, request(echo.url("/echo"), "GET", body="payload")))
    assert got["method"] == "GET" and base64.b64decode(got["body_base64"]) == b"payload"


def test_response_headers_keep_the_last_value_and_skip_non_ascii(host, echo):
    headers = send(host, request(echo.url("/headers")))["headers"]
    assert headers["set-cookie"] == "second=2"
    assert headers["x-plain"] == "fine\tvalue"
    assert "x-latin" not in headers


def test_binary_and_text_detection(host, nginx):
    png = send(host, request(nginx.url("/pixel.png")))
    assert png["data"] == "" and base64.b64decode(png["data_base64"]) == PNG_BYTES
    assert "temp_file_binary" not in png and "streaming" not in png
    json_as_octets = send(host, request(nginx.url("/octet-json")))
    assert json_as_octets["headers"]["content-type"] == "application/octet-stream"
    assert json_as_octets["data"] == '{"a": 1}' and "data_base64" not in json_as_octets


def test_max_response_bytes(host, echo):
    limit = {"max_response_bytes": 1000}
    assert send_error(host, request(echo.url("/length?n=1001"), **limit)) == "response_too_large:1000"
    assert send_error(host, request(echo.url("/nolength?n=1001"), **limit)) == "response_too_large:1000"
    assert send(host, request(echo.url("/nolength?n=1000"), **limit))["size"] == 1000
    assert send(host, request(echo.url("/length?n=5000"), max_response_bytes=0))["size"] == 5000


def test_time_limits(host, echo):
    err = send_error(host, request(echo.url("/hang?s=3"), timeout_ms=300))
    assert err == f"error sending request for url ({echo.url('/hang?s=3')}): operation timed out"
    # With a stream id the limit races the head: the bare text.
    assert send_error(host, request(echo.url("/hang?s=3"), timeout_ms=300, stream_id="t")) == "operation timed out"


def test_redirects(host, echo):
    err = send_error(host, request(echo.url("/loop/0")))
    assert err.startswith("error following redirect for url (") and err.endswith("too many redirects")
    assert "/loop/9)" in err  # nine redirects were followed
    stopped = send(host, request(echo.url("/loop/0"), follow_redirects=False))
    assert stopped["status"] == 302 and stopped["headers"]["location"] == "/loop/1"
    # 303 turns a POST into a GET without the body.
    got = echoed(send(host, request(echo.url("/redirect?status=303&to=/echo"), "POST", body="gone")))
    assert got["method"] == "GET" and got["body_base64"] == ""
    # 307 keeps method and body.
    got = echoed(send(host, request(echo.url("/redirect?status=307&to=/echo"), "PUT", body="kept")))
    assert got["method"] == "PUT" and base64.b64decode(got["body_base64"]) == b"kept"
    # Cookies set on one hop are sent on the next, in one field with the user's own.
    assert echoed(send(host, request(echo.url("/cookie-then-echo"))))["headers"]["cookie"] == "session=abc"
    joined = echoed(send(host, request(echo.url("/cookie-then-echo"), headers={"Cookie": "user=1"})))
    assert len(joined["cookie_fields"]) == 1
    assert sorted(joined["cookie_fields"][0].split("; ")) == ["session=abc", "user=1"]


def test_http2_without_negotiation_against_an_http1_server(host, echo):
    # Over plain HTTP a refused connection preface is how the negotiation fails.
    url = echo.url("/echo")
    err = send_error(host, request(url, http_version="2"))
    assert err.startswith(f"http2_not_negotiated: error sending request for url ({url}): "), err


def test_credentials_are_dropped_on_a_redirect_to_another_host(host, echo):
    secret = {"Authorization": "Bearer s3cret", "Cookie": "c=1", "Proxy-Authorization": "Basic eA=="}
    same = echoed(send(host, request(echo.url("/redirect?to=/echo"), headers=secret)))["headers"]
    assert same["authorization"] == "Bearer s3cret" and same["cookie"] == "c=1"
    other = echo.url("/echo", host="localhost")
    moved = echoed(send(host, request(echo.url(f"/redirect?to={other}"), headers=secret)))["headers"]
    assert "authorization" not in moved and "cookie" not in moved and "proxy-authorization" not in moved


def test_url_handling(host, echo):
    # The URL goes out as a browser writes it: "%20", upper-case hex, no fragment.
    assert echoed(send(host, request(echo.url("/echo?q=a b"))))["path"] == "/echo?q=a%20b"
    assert echoed(send(host, request(echo.url("/echo?\u00e9=%6F#frag ment"))))["path"] == "/echo?%C3%A9=%6F"
    assert echoed(send(host, request(echo.url("/redirect?to=/echo%3Fx%3Da%2520b"))))["path"] == "/echo?x=a%20b"
    assert send_error(host, request("not a url")).startswith("builder error for url (not a url): ")
    err = send_error(host, request("file:///etc/hostname"))
    assert err == "builder error for url (file:///etc/hostname): URL scheme is not allowed"
    err = send_error(host, request(echo.url("/redirect?to=file:///etc/hostname")))
    assert err.endswith("URL scheme is not allowed")
