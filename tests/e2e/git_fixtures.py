"""Real git peers on 127.0.0.1 for the git commands: bare repositories built
with the git CLI and served by git daemon, and helpers that read results back
with the CLI."""
import contextlib
import http.server
import os
import subprocess
import threading
import time
import urllib.request
from pathlib import Path

import pytest

from http_fixtures import Listener, free_port, wait_port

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


def credential_calls(host, tmp_path, url):
    """A mirror of url with one commit, and the calls that could carry a
    credential to it: fetch, push, clone and code_repo_clone with a token,
    and fetch with a vault login. Answers (mirror path, [(command, args)])."""
    repo = mirror_with_origin(host, url)
    host.call("git_commit_all", {"repoPath": repo, "message": "m"})
    login = put_login(host, {"username": "alice", "password": "vault-secret"}, "password")
    token = {"token": "token-secret", "username": "alice"}
    return repo, [
        ("git_fetch", {"repoPath": repo, **token}),
        ("git_fetch", {"repoPath": repo, "vaultItemId": login}),
        ("git_push", {"repoPath": repo, **token}),
        ("git_clone", {"repoPath": mirror_path(host, "c"), "url": url, **token}),
        ("code_repo_clone", {"dest": str(tmp_path / "out"), "url": url, **token}),
    ]


class Quiet(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass


def BasicAsker(sent):
    """A handler that asks every GET and POST for Basic credentials and
    appends the Authorization header it was sent (or None) to sent."""
    class Asker(Quiet):
        def do_GET(self):
            sent.append(self.headers.get("Authorization"))
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="git"')
            self.send_header("Content-Length", "0")
            self.end_headers()
        do_POST = do_GET
    return Asker


@contextlib.contextmanager
def serving(*servers):
    """Runs each socketserver on a daemon thread; shuts them down and closes
    them on leaving."""
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield
    finally:
        for server in servers:
            server.shutdown()
            server.server_close()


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
        self.greeting = greeting
        self.conns = []
        self.accepted = threading.Semaphore(0)
        self.listener = Listener(self._hold, 64)
        self.port = self.listener.port

    def _hold(self, conn):
        self.conns.append(conn)
        if self.greeting:
            conn.sendall(self.greeting)
        self.accepted.release()

    def stop(self):
        self.listener.close()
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
