"""Remotes whose reference advertisement never ends, over smart HTTP,
git:// and SSH: the clone stops at the advertisement's bound with its own
error instead of growing the host until the machine gives out."""
import http.server
import os
import socket
import threading
from pathlib import Path

import pytest

from git_fixtures import GitSshd, mirror_path
from vault_fixtures import unlocked_vault  # noqa: F401

LIMIT = 256 * 1024 * 1024
# Past the bound the peers stall, so a host without it waits for its read's
# time-out instead of taking every byte of memory.
SENT_AT_MOST = 2 * LIMIT

FLOOD = r'''
import sys
def pkt(payload):
    return b"%04x" % (len(payload) + 4) + payload
def flood(out, hold, header=b"", limit=LIMIT):
    out.write(header)
    oid = b"1" * 40
    name = b"refs/heads/" + b"a" * 60000
    sent, i = 0, 0
    while sent < limit:
        line = pkt(oid + b" " + name + b"%d\n" % i)
        out.write(line)
        sent += len(line)
        i += 1
    out.flush()
    hold()
'''

GIT_HEADER = b""
HTTP_HEADER = b"001e# service=git-upload-pack\n0000"


def flood_source():
    return FLOOD.replace("LIMIT", str(SENT_AT_MOST))


def flood_functions():
    scope = {}
    exec(flood_source(), scope)
    return scope["flood"]


class HttpFlood:
    def __init__(self):
        flood = flood_functions()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/x-git-upload-pack-advertisement")
                self.end_headers()
                try:
                    flood(self.wfile, lambda: self.rfile.read(1), HTTP_HEADER)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/r.git"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class GitFlood:
    def __init__(self):
        flood = flood_functions()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = f"git://127.0.0.1:{self.sock.getsockname()[1]}/r.git"

        def serve():
            while True:
                try:
                    conn, _ = self.sock.accept()
                except OSError:
                    return

                def one(conn=conn):
                    try:
                        conn.recv(4096)  # the request line
                        flood(conn.makefile("wb"), lambda: conn.recv(1))
                    except OSError:
                        pass
                threading.Thread(target=one, daemon=True).start()
        threading.Thread(target=serve, daemon=True).start()

    def stop(self):
        self.sock.close()


@pytest.fixture
def vault(unlocked_vault):
    return unlocked_vault


@pytest.mark.parametrize("road", ["http", "git", "ssh"])
def test_an_endless_advertisement_ends_the_clone_at_its_bound(vault, tmp_path, road):
    repo = mirror_path(vault)
    args = {"repoPath": repo}
    stop = None
    if road == "http":
        peer = HttpFlood()
        args["url"], stop = peer.url, peer.stop
    elif road == "git":
        peer = GitFlood()
        args["url"], stop = peer.url, peer.stop
    else:
        script = tmp_path / "flood.py"
        script.write_text(flood_source() + "flood(sys.stdout.buffer, lambda: sys.stdin.buffer.read())\n")
        server = GitSshd(tmp_path / "flood-sshd", extra_config=f"ForceCommand /usr/bin/python3 {script}\n")
        stop = server.stop
        args["url"] = server.url(tmp_path / "r.git")
        args["vaultItemId"] = vault.call("vault_put_item", {"item": {
            "type": "sftp", "name": "git", "data": {"username": server.user, "privateKey": server.key}}})["id"]
    try:
        call = vault.send("git_clone", args)
        if road == "ssh":
            payload = vault.wait_event("ssh:host_key_prompt")["payload"]
            vault.call("ssh_host_key_respond", {"requestId": payload["requestId"], "accept": True})
        err = vault.answer(call, timeout=150)["err"]
        assert err.startswith("clone failed: "), err
        assert "reference advertisement is larger than 256 MiB" in err, err
        assert not os.path.exists(repo)
        # The host is still there and answers.
        assert vault.call("git_init_or_open", {"repoPath": mirror_path(vault, "other")}) is None
    finally:
        stop()


# A receive-pack peer with an empty repository that answers the push with a
# report whose "ok" lines never end (libgit2 keeps each of them).
REPORT = r'''
import sys
def pkt(payload):
    return b"%04x" % (len(payload) + 4) + payload
def report(read, out, hold, limit=LIMIT):
    out.write(pkt(b"0" * 40 + b" capabilities^{}\0report-status\n") + b"0000")
    out.flush()
    size = int(read(4), 16)
    read(size - 4)  # the first command; the pack waits in the socket
    out.write(pkt(b"unpack ok\n"))
    name = b"refs/heads/" + b"a" * 60000
    sent, i = 0, 0
    while sent < limit:
        line = pkt(b"ok " + name + b"%d\n" % i)
        out.write(line)
        sent += len(line)
        i += 1
    out.flush()
    hold()
'''.replace("LIMIT", str(SENT_AT_MOST))


class GitReport:
    def __init__(self):
        scope = {}
        exec(REPORT, scope)
        report = scope["report"]
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.url = f"git://127.0.0.1:{self.sock.getsockname()[1]}/r.git"

        def serve():
            while True:
                try:
                    conn, _ = self.sock.accept()
                except OSError:
                    return

                def one(conn=conn):
                    def read(n):
                        data = b""
                        while len(data) < n:
                            got = conn.recv(n - len(data))
                            if not got:
                                raise OSError("closed")
                            data += got
                        return data

                    def hold():
                        while conn.recv(65536):
                            pass
                    try:
                        read_request_line(conn)
                        report(read, conn.makefile("wb"), hold)
                    except OSError:
                        pass
                threading.Thread(target=one, daemon=True).start()
        threading.Thread(target=serve, daemon=True).start()

    def stop(self):
        self.sock.close()


def read_request_line(conn):
    size = int(conn.recv(4, socket.MSG_WAITALL), 16)
    conn.recv(size - 4, socket.MSG_WAITALL)


@pytest.mark.parametrize("road", ["git", "ssh"])
def test_an_endless_push_report_ends_the_push_at_its_bound(vault, tmp_path, road):
    repo = mirror_path(vault)
    vault.call("git_init_or_open", {"repoPath": repo, "branch": "main"})
    Path(repo, "a.txt").write_text("a")
    vault.call("git_commit_all", {"repoPath": repo, "message": "one"})
    args = {"repoPath": repo}
    if road == "git":
        peer = GitReport()
        url, stop = peer.url, peer.stop
    else:
        script = tmp_path / "report.py"
        script.write_text(REPORT + "report(sys.stdin.buffer.read, sys.stdout.buffer, lambda: sys.stdin.buffer.read())\n")
        server = GitSshd(tmp_path / "report-sshd", extra_config=f"ForceCommand /usr/bin/python3 {script}\n")
        stop = server.stop
        url = server.url(tmp_path / "r.git")
        args["vaultItemId"] = vault.call("vault_put_item", {"item": {
            "type": "sftp", "name": "git", "data": {"username": server.user, "privateKey": server.key}}})["id"]
    vault.call("git_set_remote", {"repoPath": repo, "name": "origin", "url": url})
    try:
        call = vault.send("git_push", args)
        if road == "ssh":
            payload = vault.wait_event("ssh:host_key_prompt")["payload"]
            vault.call("ssh_host_key_respond", {"requestId": payload["requestId"], "accept": True})
        err = vault.answer(call, timeout=150)["err"]
        assert err.startswith("push failed: "), err
        assert "the remote's answer to the push is larger than 256 MiB" in err, err
        assert vault.call("git_status", {"repoPath": repo})["headOid"]
    finally:
        stop()
