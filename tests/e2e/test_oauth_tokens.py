"""Token requests of the three grants against oauthlib, and fixed nginx answers."""
import base64
import hashlib
import socket
import subprocess
import urllib.parse

import pytest

from http_fixtures import free_port
from oauth_fixtures import CLIENT_ID, CLIENT_SECRET, auth_server, hostile_token_server, token_nginx  # noqa: F401

WITHHELD = "<body withheld: it carries a token>"


def fields(recorded):
    return [name for name, _ in recorded[0]]


def test_sign_in_through_the_listener_then_exchange_and_refresh(host, auth_server):
    verifier = "v" * 43 + "-._~"
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    port = host.call("oauth_bind_callback", {"expectedState": "st=="})
    redirect_uri = f"http://127.0.0.1:{port}/callback"
    waiting = host.send("oauth_await_callback")
    query = urllib.parse.urlencode({"response_type": "code", "client_id": CLIENT_ID, "redirect_uri": redirect_uri,
                                    "state": "st==", "code_challenge": challenge, "code_challenge_method": "S256"})
    page = subprocess.run(["curl", "-sL", auth_server.url("/authorize?" + query)], capture_output=True, check=True,
                          timeout=30).stdout
    assert b"You're signed in" in page
    callback = host.answer(waiting)["ok"]
    assert callback["state"] == "st==" and callback["code"] in auth_server.validator.codes

    tokens = host.call("oauth_exchange_token", {"request": {
        "token_url": auth_server.url("/token"), "client_id": CLIENT_ID, "client_secret": None,
        "code": callback["code"], "redirect_uri": redirect_uri, "code_verifier": verifier, "unknown": 1}})
    assert list(tokens) == ["access_token", "refresh_token", "token_type", "expires_in"]
    assert tokens["token_type"] == "Bearer" and tokens["expires_in"] == 3600 and tokens["refresh_token"]
    form, headers, raw = auth_server.requests[-1]
    assert form == [("grant_type", "authorization_code"), ("code", callback["code"]), ("redirect_uri", redirect_uri),
                    ("client_id", CLIENT_ID), ("code_verifier", verifier)]
    assert headers["content-type"] == "application/x-www-form-urlencoded"
    assert "authorization" not in headers and "user-agent" not in headers

    refreshed = host.call("oauth_refresh_token", {"request": {
        "token_url": auth_server.url("/token"), "client_id": CLIENT_ID, "client_secret": CLIENT_SECRET,
        "refresh_token": tokens["refresh_token"]}})
    assert refreshed["access_token"] != tokens["access_token"]
    form, headers, raw = auth_server.requests[-1]
    assert form == [("grant_type", "refresh_token"), ("refresh_token", tokens["refresh_token"]),
                    ("client_id", CLIENT_ID), ("client_secret", CLIENT_SECRET)]
    # The secret's "+", "/" and "=" are percent-encoded; blanks would be "+".
    assert "client_secret=s3cret%2B%2F%3D" in raw


def test_client_credentials_fields_and_optional_members(host, auth_server):
    base = {"token_url": auth_server.url("/token"), "client_id": CLIENT_ID}
    for extra, expected in [
        ({"client_secret": CLIENT_SECRET, "scope": "read write"},
         [("client_secret", CLIENT_SECRET), ("scope", "read write")]),
        ({"client_secret": "", "scope": ""}, []),
        ({"client_secret": None, "scope": None}, []),
        ({}, []),
    ]:
        answer = host.answer(host.send("oauth_client_credentials", {"request": {**base, **extra}}))
        if "client_secret" in dict(expected):
            assert answer["ok"]["access_token"] and answer["ok"]["refresh_token"] is None
        else:  # the server wants this client's secret
            assert answer["err"] == 'Token request failed (401 Unauthorized): {"error": "invalid_client"}'
        form, headers, raw = auth_server.requests[-1]
        assert form == [("grant_type", "client_credentials"), ("client_id", CLIENT_ID), *expected]
    assert "scope=read+write" in auth_server.requests[0][2]

    # Required values go out even when empty.
    host.error_of("oauth_refresh_token", {"request": {**base, "refresh_token": ""}})
    assert auth_server.requests[-1][0] == [("grant_type", "refresh_token"), ("refresh_token", ""),
                                           ("client_id", CLIENT_ID)]


def test_argument_decoding_errors(host):
    cases = [
        ({}, "invalid args `request` for command `oauth_client_credentials`: "
             "command oauth_client_credentials missing required key request"),
        ({"request": {"client_id": "c"}},
         "invalid args `request` for command `oauth_client_credentials`: missing field `token_url`"),
        ({"request": {"token_url": "http://127.0.0.1:1/", "client_id": 5}},
         "invalid args `request` for command `oauth_client_credentials`: invalid type: integer `5`, expected a string"),
    ]
    for args, error in cases:
        assert host.error_of("oauth_client_credentials", args) == error
    # A member given twice is refused before anything is sent.
    host.send_raw('{"id":900,"cmd":"oauth_client_credentials","args":{"request":'
                  '{"token_url":"http://127.0.0.1:1/","client_id":"a","client_id":"b"}}}')
    assert host.answer(900)["err"] == \
        "invalid args `request` for command `oauth_client_credentials`: duplicate field `client_id`"


@pytest.mark.parametrize("path, expected", [
    ("/only-access", {"ok": {"access_token": "a1", "refresh_token": None, "token_type": None, "expires_in": None}}),
    ("/bad-request", {"err": 'Token request failed (400 Bad Request): {"error":"invalid_grant"}'}),
    ("/no-phrase", {"err": "Token request failed (599 <unknown status code>): odd"}),
    ("/latin1", {"err": "Token request failed (400 Bad Request): caf\u00e9"}),
    ("/sjis", {"err": "Token request failed (400 Bad Request): \u65e5\u672c"}),
    ("/unknown-charset", {"err": "Token request failed (400 Bad Request): caf\u00e9 \ufffd"}),
    ("/bom", {"err": "Token request failed (400 Bad Request): caf\u00e9"}),
])
def test_fixed_answers(host, token_nginx, path, expected):
    answer = host.answer(host.send("oauth_client_credentials", {"request": {
        "token_url": token_nginx.url(path), "client_id": "c"}}))
    answer.pop("id")
    assert answer == expected


@pytest.mark.parametrize("path, body", [
    ("/html", "<html><body>Sign in</body></html>"),
    ("/expires-string", WITHHELD),
    ("/expires-negative", WITHHELD),
    ("/expires-fraction", WITHHELD),
    ("/form", WITHHELD),
])
def test_invalid_token_responses_quote_the_body_unless_it_carries_a_token(host, token_nginx, path, body):
    error = host.error_of("oauth_client_credentials", {"request": {"token_url": token_nginx.url(path),
                                                                   "client_id": "c"}})
    assert error.startswith("Invalid token response: ") and error.endswith(" \u2014 " + body), error
    assert "leak" not in error
    if path.startswith("/expires"):
        assert "expected u64" in error


def test_hostile_answers_cost_one_call_and_quote_no_token(host, hostile_token_server):
    deep = b"[" * 200_000 + b"]" * 200_000
    deep_object = b'{"a":' * 100_000 + b'{"access_token":"SECRET"}' + b"}" * 100_000
    cases = [
        ("/deep-200", 200, deep, "Invalid token response: nesting deeper than 128 levels \u2014 " + deep.decode()),
        ("/deep-400", 400, deep, "Token request failed (400 Bad Request): " + deep.decode()),
        ("/deep-token-400", 400, deep_object, "Token request failed (400 Bad Request): " + WITHHELD),
        # Past 1 MiB an answer is not kept; a refusal is quoted as far as it was.
        ("/huge-200", 200, b'{"access_token":"SECRET","pad":"' + b"x" * (2 << 20) + b'"}',
         "Invalid token response: the answer is too large"),
        ("/huge-400", 400, b"y" * (2 << 20), "Token request failed (400 Bad Request): " + "y" * (1 << 20)),
        ("/warning", 200, b'{"token_type":"bearer","access_token":"SECRET"}<b>Warning</b>',
         "Invalid token response: parse error at line 1, column 48: syntax error while parsing value - "
         "invalid literal \u2014 " + WITHHELD),
    ]
    for path, status, body, error in cases:
        hostile_token_server.answers[path] = (status, body)
        got = host.error_of("oauth_client_credentials", {"request": {
            "token_url": hostile_token_server.url(path), "client_id": "c"}})
        assert got == error, (path, got[:300])
        assert "SECRET" not in got
    # The host lived through all of them.
    hostile_token_server.answers["/fine"] = (200, b'{"access_token":"ok"}')
    assert host.call("oauth_client_credentials", {"request": {
        "token_url": hostile_token_server.url("/fine"), "client_id": "c"}})["access_token"] == "ok"


def test_unreachable_or_unparsable_endpoints_fail_with_the_clients_text(host):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = s.getsockname()[1]
    error = host.error_of("oauth_client_credentials", {"request": {"token_url": f"http://127.0.0.1:{dead}/token",
                                                                   "client_id": "c"}})
    assert error.startswith(f"error sending request for url (http://127.0.0.1:{dead}/token)"), error
    error = host.error_of("oauth_client_credentials", {"request": {"token_url": "not a url", "client_id": "c"}})
    assert error.startswith("builder error"), error
