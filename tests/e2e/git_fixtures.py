"""Real git peers on 127.0.0.1 for the git commands: bare repositories built
with the git CLI and served by git daemon, and helpers that read results back
with the CLI."""
import os
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from http_fixtures import free_port, wait_port

GIT_ENV = {"GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.invalid", "GIT_COMMITTER_NAME": "T",
           "GIT_COMMITTER_EMAIL": "t@example.invalid", "GIT_CONFIG_NOSYSTEM": "1", "HOME": "/nonexistent"}


def git(*args, cwd=None, check=True):
    env = dict(os.environ)
    env.update(GIT_ENV)
    out = subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True, text=True)
    if check and out.returncode != 0:
        raise RuntimeError(f"git {args}: {out.stderr}")
    return out.stdout.strip()


def mirror_path(host, name="repo", kind="workspace-mirror"):
    return str(host.data_dir / "users" / "acct1" / kind / name)


def mirror_with_origin(host, url, name="repo"):
    """A mirror folder whose origin is `url`."""
    repo = mirror_path(host, name)
    host.call("git_init_or_open", {"repoPath": repo})
    host.call("git_set_remote", {"repoPath": repo, "name": "origin", "url": url})
    return repo


def put_login(host, data, item_type):
    """A vault item named "git" holding a login for a remote."""
    return host.call("vault_put_item", {"item": {"type": item_type, "name": "git", "data": data}})["id"]


def make_bare(root: Path, name: str, files=None, branch="main"):
    """A bare repository root/name.git, with one commit of `files` when given."""
    bare = root / f"{name}.git"
    git("init", "-q", "--bare", "-b", branch, str(bare))
    if files:
        work = root / f"{name}-seed"
        git("init", "-q", "-b", branch, str(work))
        for rel, data in files.items():
            p = work / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(data, tuple) and data[0] == "link":
                os.symlink(data[1], p)
            else:
                p.write_text(data)
        git("add", "-A", cwd=work)
        git("commit", "-q", "-m", "seed", cwd=work)
        git("push", "-q", str(bare), f"{branch}:{branch}", cwd=work)
    return bare


class GitDaemon:
    def __init__(self, root: Path):
        self.root = root
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["git", "daemon", "--listen=127.0.0.1", f"--port={self.port}", f"--base-path={root}", "--export-all",
             "--enable=receive-pack", "--reuseaddr", str(root)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_port(self.port, self.proc)

    def url(self, name):
        return f"git://127.0.0.1:{self.port}/{name}.git"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def git_daemon(tmp_path):
    root = tmp_path / "served"
    root.mkdir()
    d = GitDaemon(root)
    yield d
    d.stop()


GIT_HTTP_CONF = """
    server {{
        listen 127.0.0.1:{port};
        access_log {prefix}/access.log;
        location = /log-mark {{ return 204; }}
        location / {{
            auth_basic "git";
            auth_basic_user_file {prefix}/htpasswd;
            fastcgi_pass 127.0.0.1:{fcgi_port};
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME /usr/lib/git-core/git-http-backend;
            fastcgi_param GIT_PROJECT_ROOT {root};
            fastcgi_param GIT_HTTP_EXPORT_ALL "";
            fastcgi_param PATH_INFO $uri;
            fastcgi_param REMOTE_USER $remote_user;
        }}
    }}
}}
"""


class GitHttp:
    """Smart HTTP: git-http-backend under fcgiwrap behind nginx with basic
    auth for `user` / `password`."""

    def __init__(self, folder: Path, root: Path, user="alice", password="s3cret-token"):
        from http_fixtures import NGINX_HTTP_HEAD, run_nginx
        folder.mkdir(parents=True)
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            (folder / sub).mkdir()
        self.folder, self.root, self.user, self.password = folder, root, user, password
        self._marks = 0
        hashed = subprocess.run(["openssl", "passwd", "-apr1", password], capture_output=True, text=True,
                                check=True).stdout.strip()
        (folder / "htpasswd").write_text(f"{user}:{hashed}\n")
        self.fcgi_port = free_port()
        self.fcgi = subprocess.Popen(["fcgiwrap", "-s", f"tcp:127.0.0.1:{self.fcgi_port}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.fcgi_port, self.fcgi)
        self.port = free_port()
        conf = NGINX_HTTP_HEAD + GIT_HTTP_CONF
        self.nginx = run_nginx(folder, conf.format(prefix=folder, port=self.port, fcgi_port=self.fcgi_port,
                                                   root=root), [self.port])

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}.git"

    def denials(self, expect=None, timeout=60):
        """Requests answered 401 so far. nginx writes a request's log line
        after its answer has gone, so a count read at once can miss the last
        one: this first sends a request of its own and waits for its line
        (one worker logs requests in the order they end), and with `expect`
        then waits until at least that many are counted."""
        self._marks += 1
        mark = f"/log-mark?{self._marks}"
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        direct.open(f"http://127.0.0.1:{self.port}{mark}", timeout=timeout).close()
        deadline = time.monotonic() + timeout
        while True:
            lines = self._log_lines()
            count = sum(1 for line in lines if '" 401 ' in line)
            marked = any(f"GET {mark} " in line for line in lines)
            if marked and (expect is None or count >= expect):
                return count
            if time.monotonic() > deadline:
                return count
            time.sleep(0.05)

    def _log_lines(self):
        log = self.folder / "access.log"
        return log.read_text().splitlines() if log.exists() else []

    def stop(self):
        for p in (self.nginx, self.fcgi):
            p.terminate()
            p.wait(10)


@pytest.fixture
def git_http(tmp_path):
    root = tmp_path / "http-served"
    root.mkdir()
    server = GitHttp(tmp_path / "nginx", root)
    yield server
    server.stop()


GIT_SSHD_CONF = """Port {port}
ListenAddress 127.0.0.1
HostKey {dir}/host_ed25519
PidFile {dir}/sshd.pid
AuthorizedKeysFile {dir}/authorized_keys
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
AllowUsers {user}
LogLevel ERROR
"""


class GitSshd:
    """sshd on 127.0.0.1 that runs git-upload-pack / git-receive-pack for the
    user running the tests (who owns the bare repositories), with keys only."""

    def __init__(self, folder: Path, extra_config=""):
        import pwd
        from ftp_fixtures import keygen
        folder.mkdir(parents=True)
        self.dir = folder
        self.user = pwd.getpwuid(os.getuid()).pw_name
        keygen(folder / "host_ed25519")
        self.key = keygen(folder / "user")
        (folder / "authorized_keys").write_text((folder / "user.pub").read_text())
        self.port = free_port()
        conf = folder / "sshd_config"
        conf.write_text(GIT_SSHD_CONF.format(port=self.port, dir=folder, user=self.user) + extra_config)
        os.makedirs("/run/sshd", exist_ok=True)
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_port(self.port, self.proc)

    def url(self, bare: Path, user=None):
        return f"ssh://{user or self.user}@127.0.0.1:{self.port}{bare}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def git_sshd(tmp_path):
    server = GitSshd(tmp_path / "git-sshd")
    yield server
    server.stop()


class SilentPeer:
    """A TCP listener on 127.0.0.1 that accepts and then sends nothing more
    than `greeting`, keeping every connection open until stopped."""

    def __init__(self, greeting=b""):
        import socket
        import threading
        self.greeting = greeting
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.accepted = threading.Semaphore(0)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            if self.greeting:
                conn.sendall(self.greeting)
            self.accepted.release()

    def stop(self):
        self.sock.close()
        for conn in self.conns:
            conn.close()


@pytest.fixture
def silent_peer():
    peers = []

    def start(greeting=b""):
        peer = SilentPeer(greeting)
        peers.append(peer)
        return peer
    yield start
    for peer in peers:
        peer.stop()
