"""The SSH library under zolvet-host and the host keys it asks for, against
OpenSSH's sshd: RSA user and host keys, a server holding keys of two types
with either one saved, and the known-hosts store's temporaries."""
import json
import os
import subprocess
import textwrap

import pytest

from ftp_fixtures import Sshd, hostile_peer, read_line  # noqa: F401

LIBSSH2_DIR = "/opt/zolvet/libssh2/lib"  # built by scripts/install-deps.sh


def known_hosts_file(host):
    return host.data_dir / "users" / "_local" / "ssh" / "known_hosts.json"


def save_known(host, port, key_type, fingerprint):
    path = known_hosts_file(host)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({"v": 1, "hosts": [{"host": "127.0.0.1", "port": port, "keyType": key_type,
                                                   "fingerprint": fingerprint, "addedAtMs": 5}]}))


def answer_prompt(host, server, kind, accept=True):
    payload = host.wait_event("ssh:host_key_prompt")["payload"]
    assert (payload["port"], [payload["keyType"], payload["fingerprint"]]) == \
        (server.port, list(server.host_keys[kind]))
    host.call("ssh_host_key_respond", {"requestId": payload["requestId"], "accept": accept})


@pytest.fixture
def servers(tmp_path):
    started = []

    def start(name, **options):
        s = Sshd(tmp_path / name, **options)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def test_the_host_loads_and_names_the_ssh_library(host, hostile_peer):  # noqa: F811
    seen = []

    def server(conn):
        seen.append(read_line(conn))
        conn.close()

    peer = hostile_peer(server)
    err = host.error_of("ftp_connect", {"connId": "v", "protocol": "sftp", "host": "127.0.0.1", "port": peer.port,
                                        "username": "u", "password": "p"})
    assert err.startswith(f"ssh handshake with 127.0.0.1:{peer.port} failed: "), err
    assert seen == ["SSH-2.0-libssh2_1.11.1"]
    maps = open(f"/proc/{host.proc.pid}/maps").read()
    loaded = {line.split()[-1] for line in maps.splitlines() if "/libssh2.so" in line}
    assert loaded == {os.path.realpath(f"{LIBSSH2_DIR}/libssh2.so.1")}, loaded


def test_rsa_user_key_and_rsa_only_host_key(host, servers):
    server = servers("rsa", host_keys=("rsa",), user_key="rsa")
    call = host.send("ftp_connect", server.connect_args())
    answer_prompt(host, server, "rsa")
    msg = host.answer(call)
    assert msg.get("ok") == {"home": str(server.root)}, msg
    server.put("r.txt", b"x")
    names = [e["name"] for e in host.call("ftp_list_dir", {"connId": "s1", "path": str(server.root)})]
    assert "r.txt" in names
    saved = json.loads(known_hosts_file(host).read_text())["hosts"]
    assert [h["keyType"] for h in saved] == ["ssh-rsa"]
    # Saved now: the next connect asks for an rsa-sha2 signature of that key.
    assert host.call("ftp_connect", server.connect_args(conn_id="s2")) == {"home": str(server.root)}
    assert host.events("ssh:host_key_prompt") == []


@pytest.mark.parametrize("saved,other", [("ed25519", "ecdsa"), ("ecdsa", "ed25519")])
def test_a_server_that_gained_a_key_type_still_presents_the_saved_one(host, servers, saved, other):
    both = servers("both", host_keys=(saved, other))
    save_known(host, both.port, *both.host_keys[saved])
    assert host.call("ftp_connect", both.connect_args()) == {"home": str(both.root)}
    assert host.events("ssh:host_key_prompt") == [] and host.events("ssh:host_key_changed") == []

    # A server without the saved type presents another: refused as before.
    lacking = servers("lacking", host_keys=(other,))
    save_known(host, lacking.port, *both.host_keys[saved])
    err = host.error_of("ftp_connect", lacking.connect_args(conn_id="s2"))
    assert err.startswith(f"HOST_KEY_CHANGED: the host key of 127.0.0.1:{lacking.port} has changed "
                          f"(saved {both.host_keys[saved][0]} {both.host_keys[saved][1]}, server now presents "
                          f"{lacking.host_keys[other][0]} {lacking.host_keys[other][1]})."), err


def ended_pid():
    child = subprocess.Popen(["/bin/true"])
    child.wait()
    return child.pid


KILLING_RENAME = textwrap.dedent("""
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <signal.h>
    #include <string.h>
    /* The process dies right before the store's temporary is renamed. */
    int rename(const char* from, const char* to) {
        if (strstr(from, "/.known_hosts.json.") && strstr(to, "known_hosts.json")) raise(SIGKILL);
        int (*next)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
        return next(from, to);
    }
""")


def test_a_write_removes_temporaries_of_ended_processes(tmp_path, start_host, servers):
    server = servers("s")
    source = tmp_path / "kill_rename.c"
    source.write_text(KILLING_RENAME)
    preload = tmp_path / "kill_rename.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(preload), str(source), "-ldl"], check=True)
    home = tmp_path / "home"
    home.mkdir()
    # The sanitizer runtime need not come first: the preload only wraps rename.
    env = {"LD_PRELOAD": str(preload),
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
    dying = start_host(env=env, home=home)
    call = dying.send("ftp_connect", server.connect_args())
    answer_prompt(dying, server, "ed25519")
    dying.proc.wait(30)
    assert dying.proc.returncode == -9
    folder = known_hosts_file(dying).parent
    left = [p.name for p in folder.iterdir()]
    assert len(left) == 1 and left[0].startswith(f".known_hosts.json.{dying.proc.pid}."), left
    del call

    # One more left by a process that is gone, one of a running process, a set-aside store.
    stale = f".known_hosts.json.{ended_pid()}.7.tmp"
    running = f".known_hosts.json.{os.getpid()}.0.tmp"
    aside = "known_hosts.json.broken-5-0"
    for name in (stale, running, aside):
        (folder / name).write_text("{}")
    host = start_host(home=home)
    call = host.send("ftp_connect", server.connect_args())
    answer_prompt(host, server, "ed25519")
    assert host.answer(call).get("ok") == {"home": str(server.root)}
    assert sorted(p.name for p in folder.iterdir()) == sorted([running, aside, "known_hosts.json"])
