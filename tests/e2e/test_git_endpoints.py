"""Git remotes: a host key is judged for the endpoint the socket reached,
and a credential goes to no origin but the remote's."""
import http.server
import threading
import types

import pytest

from ftp_fixtures import sshd  # noqa: F401
from git_fixtures import mirror_path
from vault_fixtures import PASSPHRASE, bootstrap


@pytest.fixture
def vault(host):
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    return host


def mirror_with_origin(host, url, name="repo"):
    repo = mirror_path(host, name)
    host.call("git_init_or_open", {"repoPath": repo})
    host.call("git_set_remote", {"repoPath": repo, "name": "origin", "url": url})
    return repo


def put(host, data, item_type):
    return host.call("vault_put_item", {"item": {"type": item_type, "name": "git", "data": data}})["id"]


def test_a_host_key_is_saved_for_the_port_connected_to(vault, sshd):
    # Zero-padded, the port text is longer than five characters.
    repo = mirror_with_origin(vault, f"ssh://zolvet-sftp@127.0.0.1:0{sshd.port}/r.git")
    key = put(vault, {"username": "zolvet-sftp", "privateKey": sshd.key}, "sftp")
    call = vault.send("git_fetch", {"repoPath": repo, "vaultItemId": key})
    payload = vault.wait_event("ssh:host_key_prompt")["payload"]
    assert (payload["host"], payload["port"]) == ("127.0.0.1", sshd.port)
    vault.call("ssh_host_key_respond", {"requestId": payload["requestId"], "accept": True})
    assert "HOST_KEY" not in vault.answer(call, timeout=60)["err"]
    saved = [(h["host"], h["port"]) for h in vault.call("ssh_known_hosts_list")]
    assert saved == [("127.0.0.1", sshd.port)]
