"""Git remotes: a host key is judged for the endpoint the socket reached,
and a credential goes to no origin but the remote's."""
import http.server
import json
import os
import subprocess
import types

import pytest

from ftp_fixtures import Sshd, sshd  # noqa: F401
from git_fixtures import BasicAsker, Quiet, credential_calls, mirror_with_origin, put_login, serving
from vault_fixtures import unlocked_vault  # noqa: F401


@pytest.fixture
def vault(unlocked_vault):
    return unlocked_vault




def test_a_host_key_is_saved_for_the_port_connected_to(vault, sshd):
    # Zero-padded, the port text is longer than five characters.
    repo = mirror_with_origin(vault, f"ssh://zolvet-sftp@127.0.0.1:0{sshd.port}/r.git")
    key = put_login(vault, {"username": "zolvet-sftp", "privateKey": sshd.key}, "sftp")
    call = vault.send("git_fetch", {"repoPath": repo, "vaultItemId": key})
    payload = vault.wait_event("ssh:host_key_prompt")["payload"]
    assert (payload["host"], payload["port"]) == ("127.0.0.1", sshd.port)
    vault.call("ssh_host_key_respond", {"requestId": payload["requestId"], "accept": True})
    assert "HOST_KEY" not in vault.answer(call, timeout=60)["err"]
    saved = [(h["host"], h["port"]) for h in vault.call("ssh_known_hosts_list")]
    assert saved == [("127.0.0.1", sshd.port)]


def test_a_server_that_gained_a_key_type_still_presents_the_saved_one_to_git(vault, tmp_path):
    # libssh2 would pick ECDSA first; the ed25519 key saved (by SFTP, say)
    # is the one asked for, as every other SSH connection does.
    both = Sshd(tmp_path / "both", host_keys=("ed25519", "ecdsa"))
    try:
        key_type, fingerprint = both.host_keys["ed25519"]
        known = vault.data_dir / "users" / "_local" / "ssh" / "known_hosts.json"
        known.parent.mkdir(parents=True, exist_ok=True)
        known.write_text(json.dumps({"v": 1, "hosts": [{"host": "127.0.0.1", "port": both.port, "keyType": key_type,
                                                        "fingerprint": fingerprint, "addedAtMs": 5}]}))
        repo = mirror_with_origin(vault, f"ssh://zolvet-sftp@127.0.0.1:{both.port}/r.git")
        key = put_login(vault, {"username": "zolvet-sftp", "privateKey": both.key}, "sftp")
        err = vault.error_of("git_fetch", {"repoPath": repo, "vaultItemId": key}, timeout=60)
        assert "HOST_KEY" not in err, err
        assert vault.events("ssh:host_key_prompt") == [] and vault.events("ssh:host_key_changed") == []
    finally:
        both.stop()


@pytest.fixture
def port_hop():
    """127.0.0.1:<p> redirects to the same path on 127.0.0.1:<q>, which asks
    for Basic credentials and keeps every Authorization header it is sent.
    With `ask_first`, p itself asks for credentials before it redirects."""
    state = types.SimpleNamespace(sent=[], ask_first=False, first_sent=[])

    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), BasicAsker(state.sent))

    class Redirector(Quiet):
        def do_GET(self):
            auth = self.headers.get("Authorization")
            state.first_sent.append(auth)
            if state.ask_first and auth is None:
                self.send_response(401)
                self.send_header("WWW-Authenticate", 'Basic realm="git"')
            else:
                self.send_response(302)
                self.send_header("Location", f"http://127.0.0.1:{other.server_address[1]}{self.path}")
            self.send_header("Content-Length", "0")
            self.end_headers()
        do_POST = do_GET

    first = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirector)
    state.url = f"http://127.0.0.1:{first.server_address[1]}/r.git"
    with serving(first, other):
        yield state


def test_a_credential_never_reaches_another_port_of_the_same_host(vault, tmp_path, port_hop):
    url = port_hop.url
    _, cases = credential_calls(vault, tmp_path, url)
    for ask_first in (False, True):  # the 401 after the hop, then before it
        port_hop.ask_first = ask_first
        for cmd, args in cases:
            err = vault.error_of(cmd, args, timeout=60)
            assert "cannot redirect" in err, (ask_first, cmd, err)
    assert port_hop.sent == []
    # The remote's own origin is asked with the credential as before.
    assert any(port_hop.first_sent)


def _git_config(repo, key, value):
    subprocess.run([b"git", b"-C", os.fsencode(repo), b"config", key.encode(), value], check=True)


def test_the_origin_is_the_remote_libgit2_connects_to(vault, port_hop):
    # The push URL, not the fetch URL, is where a push goes; a URL whose
    # bytes are not UTF-8 is still guarded by the server it reached first.
    hop = port_hop.url.encode()
    cases = [
        ("git_push", {"remote.origin.url": b"ssh://git@127.0.0.1:9/r.git", "remote.origin.pushurl": hop}),
        ("git_push", {"remote.origin.url": b"http://127.0.0.1:9/r.git", "remote.origin.pushurl": hop}),
        ("git_fetch", {"remote.origin.url": hop.replace(b"/r.git", b"/r\xff.git")}),
    ]
    for i, (cmd, config) in enumerate(cases):
        repo = mirror_with_origin(vault, "http://127.0.0.1:9/unused.git", name=f"p{i}")
        vault.call("git_commit_all", {"repoPath": repo, "message": "m"})
        for key, value in config.items():
            _git_config(repo, key, value)
        for ask_first in (False, True):
            port_hop.ask_first = ask_first
            port_hop.first_sent.clear()
            err = vault.error_of(cmd, {"repoPath": repo, "token": "token-secret", "username": "alice"}, timeout=60)
            assert "cannot redirect" in err, (cmd, config, err)
            assert port_hop.first_sent, (cmd, config, "the remote itself was never asked")
    assert port_hop.sent == []
