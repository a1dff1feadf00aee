"""One rule for an account id on every road that takes one: the sign-in, and
so the database switch, takes only ids the purge takes too; a folder an
older version made under an id the rule now refuses stays purgeable."""
import pytest

PURGE_REFUSAL = "refusing to purge a non-account-id path segment: "


@pytest.mark.parametrize("user_id", ["u.", "u ", "u:1", "u\u0007", "u\u0085"])
def test_sign_in_refuses_an_id_the_purge_would_refuse(host, user_id):
    err = host.error_of("sync_set_auth", {"token": "t", "baseUrl": "http://127.0.0.1:1", "clientId": "d",
                                          "userId": user_id})
    assert err.startswith("invalid account id ") and "plain folder name" in err, err
    assert not (host.data_dir / "users" / user_id).exists()
    # An id the rule takes is taken.
    host.call("sync_set_auth", {"token": "t", "baseUrl": "http://127.0.0.1:1", "clientId": "d", "userId": "u1"})
    host.wait_event("sync:db-switched", lambda p: p == {"accountId": "u1"})


def test_an_older_folder_under_such_an_id_stays_purgeable(host):
    host.call("account_data_dir")  # the data folder exists
    older = host.data_dir / "users" / "u."
    (older / "workspace-mirror").mkdir(parents=True)
    (older / "temp").mkdir()
    (older / "temp" / "x").write_bytes(b"x")
    assert host.call("account_local_histories", {"userId": "u."}) == {"workspaces": [], "scopes": []}
    assert host.call("account_data_purge", {"userId": "u."}) is None
    assert not (older / "temp").exists()
    # Without such a folder the id is refused as before.
    assert host.error_of("account_data_purge", {"userId": "v."}) == PURGE_REFUSAL + '"v."'
