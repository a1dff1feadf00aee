"""Stored FTP connections through zolvet-host: items of the user's own vault
and team references served by the fake cloud; the password never reaches
the interface."""
import json

import pytest

from cloud_fixtures import cloud, signed_in  # noqa: F401
from ftp_fixtures import scripted_ftp  # noqa: F401
from vault_fixtures import PASSPHRASE, bootstrap


@pytest.fixture
def vault(host):
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    return host


def stored(server, **extra):
    data = {"protocol": "ftp", "host": "127.0.0.1", "port": str(server.port), "username": server.user,
            "password": server.password}
    data.update(extra)
    return data


def put(host, data, item_type="sftp"):
    return host.call("vault_put_item", {"item": {"type": item_type, "name": "conn", "data": data}})["id"]


def test_own_item_connects_and_answers_the_initial_path(vault, scripted_ftp):
    server = scripted_ftp()
    (server.root / "docs").mkdir()
    item = put(vault, stored(server, initialPath="/docs"))
    answer = vault.call("ftp_connect_vault", {"connId": item})
    assert answer == {"home": "/", "initialPath": "/docs"}
    assert [e["name"] for e in vault.call("ftp_list_dir", {"connId": item, "path": "/"})] == ["docs"]
    other = put(vault, stored(server))
    assert vault.call("ftp_connect_vault", {"connId": other}) == {"home": "/", "initialPath": None}


def test_own_item_refusals(vault, scripted_ftp):
    server = scripted_ftp()
    login = put(vault, {"username": "u", "password": "p"}, item_type="password")
    assert vault.error_of("ftp_connect_vault", {"connId": login}) == "not an SFTP connection"
    bad_port = put(vault, stored(server, port="-21"))
    assert vault.error_of("ftp_connect_vault", {"connId": bad_port}) == "connection port is not a number"
    # Only "team:" makes a team reference; anything else is an own item.
    assert vault.error_of("ftp_connect_vault", {"connId": "teamx:a:b"}) == "item not found"
    good = put(vault, stored(server))
    vault.call("vault_lock")
    assert vault.error_of("ftp_connect_vault", {"connId": good}) == "vault_locked"


@pytest.mark.parametrize("ref", ["team:", "team:a", "team:a:", "team::b", "team:a:" + "b" * 65, "team:a b:c",
                                 "team:a:b:c"])
def test_malformed_team_references(host, ref):
    assert host.error_of("ftp_connect_vault", {"connId": ref}) == "team vault: malformed item id"


def test_team_item_connects_under_its_reference(signed_in, cloud, scripted_ftp):
    host, _ = signed_in
    server = scripted_ftp()
    (server.root / "shared").mkdir()
    # No item_type: counts as "sftp"; data as JSON text reads like an object.
    cloud.team_items[("t1", "i1")] = {"data": json.dumps(stored(server))}
    ref = "team:t1:i1"
    assert host.call("ftp_connect_vault", {"connId": ref}) == {"home": "/", "initialPath": None}
    assert [e["name"] for e in host.call("ftp_list_dir", {"connId": ref, "path": "/"})] == ["shared"]
    cloud.team_items[("t1", "blank")] = {"item_type": "sftp", "data": "   "}
    assert host.error_of("ftp_connect_vault", {"connId": "team:t1:blank"}) == "team credential body is empty"
    cloud.team_items[("t1", "pw")] = {"item_type": "password", "data": {}}
    assert host.error_of("ftp_connect_vault", {"connId": "team:t1:pw"}) == "not an SFTP connection"
