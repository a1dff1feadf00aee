"""Signing in to git remotes: tokens and vault items against smart HTTP with
basic auth (git-http-backend behind nginx), and SSH host keys against a real
sshd."""
import os
import subprocess

import pytest

from ftp_fixtures import Sshd, keygen, sshd  # noqa: F401
from git_fixtures import git, git_http, git_sshd, make_bare, mirror_path  # noqa: F401
from vault_fixtures import PASSPHRASE, bootstrap


@pytest.fixture
def vault(host):
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
    return host


def mirror_with_origin(host, url):
    repo = mirror_path(host)
    host.call("git_init_or_open", {"repoPath": repo})
    host.call("git_set_remote", {"repoPath": repo, "name": "origin", "url": url})
    return repo


def put(host, data, item_type):
    return host.call("vault_put_item", {"item": {"type": item_type, "name": "git", "data": data}})["id"]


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
    assert git_http.denials() - before == 4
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
    login = put(vault, {"username": "alice", "password": git_http.password}, "password")
    assert vault.call("git_fetch", {"repoPath": repo, "vaultItemId": login, "token": "ignored"}) is None
    sftp = put(vault, {"username": "alice", "password": git_http.password, "privateKey": " "}, "sftp")
    assert vault.call("git_fetch", {"repoPath": repo, "vaultItemId": sftp}) is None
    # A password item without a user name signs in as "git".
    as_git = put(vault, {"password": git_http.password}, "password")
    assert "authentication failed" in vault.error_of("git_fetch", {"repoPath": repo, "vaultItemId": as_git})
    cases = [
        (put(vault, {"username": "u"}, "password"), "this Vault item has no password or token"),
        (put(vault, {"username": "u"}, "sftp"), "this Vault item has no SSH key or password"),
        (put(vault, {"text": "x"}, "note"),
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
    key = put(vault, {"username": "zolvet-sftp", "privateKey": sshd.key}, "sftp")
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
    key = put(vault, {"username": "someone-else", "privateKey": git_sshd.key}, "sftp")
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
    own = put(vault, {"username": git_sshd.user, "privateKey": git_sshd.key}, "sftp")
    vault.call("git_set_remote", {"repoPath": repo, "name": "bare", "url": f"ssh://127.0.0.1:{git_sshd.port}{bare}"})
    assert vault.call("git_fetch", {"repoPath": repo, "vaultItemId": own, "remote": "bare"}, timeout=60) is None
    # A password item cannot sign in where the server takes keys only.
    login = put(vault, {"username": "u", "password": "p"}, "password")
    err = vault.error_of("git_fetch", {"repoPath": repo, "vaultItemId": login}, timeout=60)
    assert err.startswith("fetch failed: ")
    assert vault.close() == 0, vault.proc.stderr.read()[-2000:]
