"""The one-shot sign-in redirect listener on 127.0.0.1, driven by raw sockets and curl."""
import socket
import subprocess
import time

import pytest
from conftest import HostError

NO_LISTENER = "No OAuth callback listener. Call oauth_bind_callback first."


def exchange(port, request: bytes, close_send=False):
    """Sends raw request bytes and answers every byte the listener sends back."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        if request:
            s.sendall(request)
        if close_send:
            s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def get(target, *headers):
    lines = [f"GET {target} HTTP/1.1", "Host: 127.0.0.1", *headers, "", ""]
    return "\r\n".join(lines).encode()


def flow(host, state, request, close_send=False):
    """Binds, starts the wait, sends the redirect; answers (command answer, bytes the browser got)."""
    port = host.call("oauth_bind_callback", {"expectedState": state})
    waiting = host.send("oauth_await_callback")
    received = exchange(port, request, close_send)
    return host.answer(waiting), received


def bind_beside_wait(host, state):
    """Binds once a running wait has taken the slot's listener (the bind is refused until then)."""
    deadline = time.monotonic() + 30
    while True:
        try:
            return host.call("oauth_bind_callback", {"expectedState": state})
        except HostError as e:
            assert e.value == "OAuth callback listener already active" and time.monotonic() < deadline


def page_of(received):
    head, _, body = received.partition(b"\r\n\r\n")
    return head.decode(), body.decode()


def test_success_answers_exact_bytes_and_the_decoded_code(host):
    answer, received = flow(host, "s==", get("/any/path?code=a%2Bb+c&state=s==&code=second"))
    assert answer == {"id": answer["id"], "ok": {"code": "a+b+c", "state": "s=="}}
    assert list(answer["ok"]) == ["code", "state"]
    head, body = page_of(received)
    assert head == ("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: text/html; charset=utf-8\r\n"
                    "Connection: close" % len(body.encode()))
    assert "<h1>You're signed in</h1>" in body
    assert "<p>Authorization complete \u2014 you can return to Zolvet.</p>" in body
    assert 'lang="en"' in body and "You can close this window." in body


@pytest.mark.parametrize("state, target, headers, error, status", [
    ("s", "/cb?state=s&error=access_denied", [], "access_denied", "400 Bad Request"),
    ("s", "/cb?error=x&error_description=", [], "", "400 Bad Request"),
    ("s", "/cb?error=x&error_description=%3Cb%3E%20no", [], "<b> no", "400 Bad Request"),
    ("s", "/cb?code=abc&state=S", [], "OAuth state mismatch", "400 Bad Request"),
    ("s", "/cb?code=abc&state=s", ["ORIGIN: http://evil.example"], "OAuth callback rejected: unexpected Origin header",
     "403 Forbidden"),
])
def test_failures_with_a_page(host, state, target, headers, error, status):
    answer, received = flow(host, state, get(target, *headers))
    assert answer["err"] == error
    head, body = page_of(received)
    assert head.startswith(f"HTTP/1.1 {status}\r\n")
    assert "<h1>Sign-in didn't complete</h1>" in body
    # The provider's text reaches the interface only, never the page.
    assert "access_denied" not in body and "&lt;b&gt;" not in body


@pytest.mark.parametrize("request_bytes, error", [
    (get("/callback"), "Expected /callback on redirect URI"),
    (get("/cb?Code=abc&state=s"), "Missing code parameter"),
    (b"GET\r\n\r\n", "Invalid request line"),
    (b"", "Invalid HTTP request"),
])
def test_failures_without_an_answer(host, request_bytes, error):
    answer, received = flow(host, "s", request_bytes, close_send=True)
    assert answer["err"] == error and received == b""


def test_origin_rule_and_odd_queries(host):
    port = host.call("oauth_bind_callback", {"expectedState": ""})
    own = f"http://127.0.0.1:{port}"
    waiting = host.send("oauth_await_callback")
    exchange(port, get("/cb?code=x", f"Origin: {own}"))
    assert host.answer(waiting)["err"] == "OAuth callback rejected: unexpected Origin header"

    for headers, target, ok in [
        (["ORIGIN: null"], "/cb?code", {"code": "", "state": ""}),
        (["Origin:   "], "/cb?code=%zz?state=ignored", {"code": "%zz", "state": ""}),
        ([], "/cb?code=%FF", {"code": "", "state": ""}),
    ]:
        answer, received = flow(host, "", get(target, *headers))
        assert answer.get("ok") == ok, (headers, target, answer)
        assert received.startswith(b"HTTP/1.1 200 OK\r\n")


def test_slot_rules(host):
    assert host.error_of("oauth_await_callback") == NO_LISTENER
    port = host.call("oauth_bind_callback", {"expectedState": "s"})
    assert 1 <= port <= 65535
    assert host.error_of("oauth_bind_callback", {"expectedState": "t"}) == "OAuth callback listener already active"
    # The first listener still serves.
    waiting = host.send("oauth_await_callback")
    # Once the wait has taken the listener, a bind binds a further one beside it.
    second = bind_beside_wait(host, "t")
    assert second != port
    # A cancel empties the slot and leaves the running wait alone; a second wait finds nothing.
    assert host.call("oauth_cancel_callback") is None
    assert host.call("oauth_cancel_callback") is None
    assert host.error_of("oauth_await_callback") == NO_LISTENER
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", second), timeout=5).recv(1)
    assert not host.answered(waiting)
    exchange(port, get("/cb?code=abc&state=s"))
    assert host.answer(waiting)["ok"] == {"code": "abc", "state": "s"}
    # The listener is gone after its one request.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=5).recv(1)


def test_curl_follows_a_redirect_to_the_listener(host):
    port = host.call("oauth_bind_callback", {"expectedState": "xyz"})
    waiting = host.send("oauth_await_callback")
    page = subprocess.run(["curl", "-s", f"http://127.0.0.1:{port}/callback?code=c0de&state=xyz"],
                          capture_output=True, check=True, timeout=30).stdout
    assert b"You're signed in" in page
    assert host.answer(waiting)["ok"] == {"code": "c0de", "state": "xyz"}


def test_end_of_input_ends_a_running_wait_at_once(start_host):
    host = start_host()
    port = host.call("oauth_bind_callback", {"expectedState": "s"})
    host.send("oauth_await_callback")
    silent = socket.create_connection(("127.0.0.1", port), timeout=10)  # accepted, never sends
    bind_beside_wait(host, "t")  # a bound listener too
    started = time.monotonic()
    assert host.close(timeout=20) == 0
    assert time.monotonic() - started < 20
    assert silent.recv(1) == b""  # closed unanswered
    silent.close()


def test_a_silent_local_connection_does_not_hold_the_sign_in(host):
    port = host.call("oauth_bind_callback", {"expectedState": "s"})
    waiting = host.send("oauth_await_callback")
    silent = socket.create_connection(("127.0.0.1", port), timeout=60)  # taken first, never sends
    try:
        # The browser's redirect, queued behind it, is served once the silent one is dropped.
        received = exchange_within(port, get("/cb?code=abc&state=s"), 60)
        assert received.startswith(b"HTTP/1.1 200 OK\r\n")
        assert host.answer(waiting, timeout=60)["ok"] == {"code": "abc", "state": "s"}
        assert silent.recv(1) == b""  # closed unanswered
    finally:
        silent.close()


def exchange_within(port, request: bytes, timeout):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return data
