"""Signing in to git remotes: tokens and vault items against smart HTTP with
basic auth (git-http-backend behind nginx), SSH host keys against a real
sshd, and remotes that redirect elsewhere or never answer."""
import http.server
import os
import socket
import subprocess
import types

import pytest

from ftp_fixtures import Sshd, keygen, sshd  # noqa: F401
from git_fixtures import (BasicAsker, GitSshd, Quiet, credential_calls, git, git_http, git_sshd,  # noqa: F401
                          make_bare, mirror_path, silent_peer, mirror_with_origin, put_login, serving)
from vault_fixtures import unlocked_vault  # noqa: F401


@pytest.fixture
def vault(unlocked_vault):
    return unlocked_vault




def test_tokens_over_smart_http(host, git_http):
    make_bare(git_http.root, "r", {"a.txt": "a"})
    repo = mirror_with_origin(host, git_http.url("r"))
    assert host.error_of("git_fetch", {"repoPath": repo}) == "fetch failed: this repository needs credentials"
    assert host.error_of("git_fetch", {"repoPath": repo, "token": ""}) == \
        "fetch failed: this repository needs credentials"
    before = git_http.denials()
    assert host.error_of("git_fetch", {"repoPath": repo, "token": "wrong", "username": "alice"}) == \
        "fetch failed: authentication failed — check the credentials for this repository"
    # One request without credentials, then the same credential three times.
    assert git_http.denials(expect=before + 4) - before == 4
    # Without a user name the token signs in as x-access-token, whom the server does not know.
    assert "authentication failed" in host.error_of("git_fetch", {"repoPath": repo, "token": git_http.password})
    assert host.call("git_fetch", {"repoPath": repo, "token": git_http.password, "username": "alice"}) is None
    tip = git("rev-parse", "main", cwd=git_http.root / "r.git")
    assert host.call("git_status", {"repoPath": repo})["remoteOid"] == tip
    # Push with the same token; the secret shows in no error or log line.
    git("reset", "-q", "--hard", "origin/main", cwd=repo)
    with open(os.path.join(repo, "b.txt"), "w") as f:
        f.write("b")
    ours = host.call("git_commit_all", {"repoPath": repo, "message": "b"})
    assert host.call("git_push", {"repoPath": repo, "token": git_http.password, "username": "alice"}) == \
        {"status": "ok", "message": None}
    assert git("rev-parse", "main", cwd=git_http.root / "r.git") == ours
    clone = mirror_path(host, "c")
    assert host.call("git_clone", {"repoPath": clone, "url": git_http.url("r"), "token": git_http.password,
                                   "username": "alice"}) == "main"
    host.close()
    assert git_http.password not in host.proc.stderr.read()


def test_vault_items_over_smart_http(vault, git_http):
    make_bare(git_http.root, "r", {"a.txt": "a"})
    repo = mirror_with_origin(vault, git_http.url("r"))
    login = put_login(vault, {"username": "alice", "password": git_http.password}, "password")
    assert vault.call("git_fetch", {"repoPath": repo, "vaultItemId": login, "token": "ignored"}) is None
    sftp = put_login(vault, {"username": "alice", "password": git_http.password, "privateKey": " "}, "sftp")
    assert vault.call("git_fetch", {"repoPath": repo, "vaultItemId": sftp}) is None
    # A password item without a user name signs in as "git".
    as_git = put_login(vault, {"password": git_http.password}, "password")
    assert "authentication failed" in vault.error_of("git_fetch", {"repoPath": repo, "vaultItemId": as_git})
    cases = [
        (put_login(vault, {"username": "u"}, "password"), "this Vault item has no password or token"),
        (put_login(vault, {"username": "u"}, "sftp"), "this Vault item has no SSH key or password"),
        (put_login(vault, {"text": "x"}, "note"),
         "a note Vault item cannot sign in to git — use a Password or an SFTP/SSH key item"),
        ("no-such-item", "item not found"),
        ("team:t1:i1", "team Vault items cannot be used for git yet — use an item in your own Vault"),
    ]
    for item, want in cases:
        assert vault.error_of("git_fetch", {"repoPath": repo, "vaultItemId": item}) == want, item
    # A blank id falls back to the token.
    assert vault.call("git_fetch", {"repoPath": repo, "vaultItemId": "  ", "token": git_http.password,
                                    "username": "alice"}) is None
    vault.call("vault_lock")
    assert vault.error_of("git_push", {"repoPath": repo, "vaultItemId": login}) == "vault_locked"


def test_ssh_host_key_prompt_decline_accept_and_change(vault, tmp_path, sshd):
    url = f"ssh://zolvet-sftp@127.0.0.1:{sshd.port}/r.git"
    repo = mirror_with_origin(vault, url)
    key = put_login(vault, {"username": "zolvet-sftp", "privateKey": sshd.key}, "sftp")
    fingerprint = subprocess.run(["ssh-keygen", "-lf", str(sshd.dir / "host_ed25519.pub")], capture_output=True,
                                 text=True, check=True).stdout.split()[1]

    call = vault.send("git_fetch", {"repoPath": repo, "vaultItemId": key})
    payload = vault.wait_event("ssh:host_key_prompt")["payload"]
    assert (payload["host"], payload["port"], payload["fingerprint"]) == ("127.0.0.1", sshd.port, fingerprint)
    vault.call("ssh_host_key_respond", {"requestId": payload["requestId"], "accept": False})
    err = vault.answer(call)["err"]
    assert err.startswith("fetch failed: HOST_KEY_REJECTED: ") and "was not accepted" in err

    call = vault.send("git_fetch", {"repoPath": repo, "vaultItemId": key})
    payload = vault.wait_event("ssh:host_key_prompt")["payload"]
    vault.call("ssh_host_key_respond", {"requestId": payload["requestId"], "accept": True})
    # Past the host key: sshd's user has no shell to run git, so the fetch
    # fails later, but the key is saved and no longer asked about.
    assert "HOST_KEY" not in vault.answer(call, timeout=60)["err"]
    saved = vault.call("ssh_known_hosts_list")
    assert any(h["port"] == sshd.port for h in saved)
    assert "HOST_KEY" not in vault.error_of("git_fetch", {"repoPath": repo, "vaultItemId": key}, timeout=60)
    assert not vault.events("ssh:host_key_prompt")

    # The same port with another host key: refused as changed.
    port = sshd.port
    sshd.stop()
    os.rename(sshd.dir / "host_ed25519", sshd.dir / "old_host")
    os.remove(sshd.dir / "host_ed25519.pub")
    keygen(sshd.dir / "host_ed25519")
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(sshd.dir / "sshd_config")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        from http_fixtures import wait_port
        wait_port(port, proc)
        err = vault.error_of("git_fetch", {"repoPath": repo, "vaultItemId": key}, timeout=60)
        assert err.startswith("fetch failed: HOST_KEY_CHANGED"), err
        vault.wait_event("ssh:host_key_changed")
    finally:
        proc.terminate()
        proc.wait(10)


def test_clone_fetch_and_push_over_ssh_with_a_vault_key(vault, tmp_path, git_sshd):
    bare = make_bare(tmp_path, "r", {"a.txt": "a"})
    # The URL's user name wins over the item's.
    key = put_login(vault, {"username": "someone-else", "privateKey": git_sshd.key}, "sftp")
    repo = mirror_path(vault)
    call = vault.send("git_clone", {"repoPath": repo, "url": git_sshd.url(bare), "vaultItemId": key})
    payload = vault.wait_event("ssh:host_key_prompt")["payload"]
    vault.call("ssh_host_key_respond", {"requestId": payload["requestId"], "accept": True})
    assert vault.answer(call, timeout=60).get("ok") == "main"
    with open(os.path.join(repo, "b.txt"), "w") as f:
        f.write("b")
    ours = vault.call("git_commit_all", {"repoPath": repo, "message": "b"})
    assert vault.call("git_push", {"repoPath": repo, "vaultItemId": key}, timeout=60) == \
        {"status": "ok", "message": None}
    assert git("rev-parse", "main", cwd=bare) == ours
    assert vault.call("git_fetch", {"repoPath": repo, "vaultItemId": key}, timeout=60) is None
    # Without a user in the URL the item's user name signs in.
    own = put_login(vault, {"username": git_sshd.user, "privateKey": git_sshd.key}, "sftp")
    vault.call("git_set_remote", {"repoPath": repo, "name": "bare", "url": f"ssh://127.0.0.1:{git_sshd.port}{bare}"})
    assert vault.call("git_fetch", {"repoPath": repo, "vaultItemId": own, "remote": "bare"}, timeout=60) is None
    # A password item cannot sign in where the server takes keys only.
    login = put_login(vault, {"username": "u", "password": "p"}, "password")
    err = vault.error_of("git_fetch", {"repoPath": repo, "vaultItemId": login}, timeout=60)
    assert err.startswith("fetch failed: ")
    assert vault.close() == 0, vault.proc.stderr.read()[-2000:]


class _V6Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


@pytest.fixture
def redirect_peers():
    """127.0.0.1:<p> redirects every request to the same path on another
    host, [::1]:<q>, which asks for Basic credentials and keeps every
    Authorization header it is sent."""
    sent = []

    other = _V6Server(("::1", 0), BasicAsker(sent))

    class Redirector(Quiet):
        def do_GET(self):
            self.send_response(302)
            self.send_header("Location", f"http://[::1]:{other.server_address[1]}{self.path}")
            self.send_header("Content-Length", "0")
            self.end_headers()
        do_POST = do_GET

    first = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirector)
    with serving(first, other):
        yield types.SimpleNamespace(url=f"http://127.0.0.1:{first.server_address[1]}/r.git", sent=sent)


def test_credentials_never_follow_a_redirect_to_another_host(vault, tmp_path, redirect_peers):
    url = redirect_peers.url
    repo, cases = credential_calls(vault, tmp_path, url)
    for cmd, args in cases:
        err = vault.error_of(cmd, args, timeout=60)
        assert "cannot redirect" in err, (cmd, err)
    assert redirect_peers.sent == []
    # Without credentials nothing can leak: the redirect is followed as before.
    assert vault.error_of("git_fetch", {"repoPath": repo}) == "fetch failed: this repository needs credentials"
    assert redirect_peers.sent == [None]


def test_silent_ssh_servers_fail_in_time_and_free_their_workers(vault, tmp_path, silent_peer):
    keygen(tmp_path / "k")
    key = put_login(vault, {"username": "git", "privateKey": (tmp_path / "k").read_text()}, "sftp")
    # One accepts and says nothing, the other stops after its banner.
    peers = [silent_peer(), silent_peer(b"SSH-2.0-OpenSSH_9.2p1\r\n")]
    # One more fetch than there are git workers: all of them wait on a
    # silent server at once, and an unrelated command waits for one to end.
    repos = [mirror_with_origin(vault, f"ssh://git@127.0.0.1:{peers[i % 2].port}/r.git", f"m{i}") for i in range(9)]
    calls = [vault.send("git_fetch", {"repoPath": repo, "vaultItemId": key}) for repo in repos]
    other = vault.send("git_init_or_open", {"repoPath": mirror_path(vault, "other")})
    for call in calls:
        err = vault.answer(call, timeout=120)["err"]
        assert err.startswith("fetch failed: failed to start SSH session: timed out"), err
    assert vault.answer(other, timeout=60) == {"id": other, "ok": None}


def test_ssh_command_that_never_answers_fails_in_time(vault, tmp_path):
    # After the login the command answers nothing; it notes its process id
    # so that the test can end it (it outlives the connection).
    pid_file = tmp_path / "command.pid"
    server = GitSshd(tmp_path / "mute-sshd", extra_config=f"ForceCommand echo $$ > {pid_file}; exec sleep 3600\n")
    try:
        key = put_login(vault, {"username": server.user, "privateKey": server.key}, "sftp")
        repo = mirror_path(vault)
        call = vault.send("git_clone", {"repoPath": repo, "url": server.url(tmp_path / "r.git"), "vaultItemId": key})
        payload = vault.wait_event("ssh:host_key_prompt")["payload"]
        vault.call("ssh_host_key_respond", {"requestId": payload["requestId"], "accept": True})
        err = vault.answer(call, timeout=150)["err"]
        assert err.startswith("clone failed: SSH could not read data: timed out"), err
        assert not os.path.exists(repo)
    finally:
        server.stop()
        if pid_file.exists():
            try:
                os.kill(int(pid_file.read_text()), 9)
            except (ProcessLookupError, ValueError):
                pass
