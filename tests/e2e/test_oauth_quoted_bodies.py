"""A token endpoint's refusal is quoted in the error text only when no
reading of its bytes names a token: not its charset label, not a JSON
escape, not another spelling of the member's name."""
import pytest

from oauth_fixtures import hostile_token_server  # noqa: F401

WITHHELD = "<body withheld: it carries a token>"


@pytest.mark.parametrize("body,kind", [
    (b'{"access_token":"SECRET"}', "application/json; charset=utf-16le"),
    (b'<br/>{"access\\u005ftoken":"SECRET"}', "text/html"),
    (b'{"accessToken":"SECRET"}', "application/json"),
    (b'{"token":"SECRET"}', "application/json"),
], ids=["utf-16 label", "escaped name", "camel case", "token"])
def test_a_refusal_that_carries_a_token_is_withheld(host, hostile_token_server, body, kind):
    hostile_token_server.answers["/t"] = (400, body, kind)
    err = host.error_of("oauth_client_credentials", {"request": {"token_url": hostile_token_server.url("/t"),
                                                                 "client_id": "c"}})
    assert err == "Token request failed (400 Bad Request): " + WITHHELD, err


def test_a_refusal_without_a_token_is_quoted(host, hostile_token_server):
    hostile_token_server.answers["/t"] = (400, b'{"error":"invalid_client"}', "application/json")
    err = host.error_of("oauth_client_credentials", {"request": {"token_url": hostile_token_server.url("/t"),
                                                                 "client_id": "c"}})
    assert err == 'Token request failed (400 Bad Request): {"error":"invalid_client"}'
