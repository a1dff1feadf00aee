"""FTP peers for the file manager's tests: the scripted pyftpdlib server,
proftpd with explicit FTPS, and hostile peers on raw sockets."""
import os
import shutil
import time
import socket
import subprocess
import threading
from pathlib import Path

import pytest

from http_fixtures import stop as stop_process

PYTHON = "/usr/bin/python3"
PEER = Path(__file__).with_name("ftp_peer.py")


class ScriptedFtp:
    def __init__(self, root: Path, *options):
        self.root = root
        self.user = "tester"
        self.password = "secret"
        self.proc = subprocess.Popen([PYTHON, str(PEER), "--root", str(root), *options],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline())

    def connect_args(self, conn_id="c1", protocol="ftp", **extra):
        args = {"connId": conn_id, "protocol": protocol, "host": "127.0.0.1", "port": self.port,
                "username": self.user, "password": self.password}
        args.update(extra)
        return args

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def scripted_ftp(tmp_path):
    """Factory: scripted_ftp(*options) -> a running server over its own folder."""
    servers = []

    def start(*options):
        root = tmp_path / f"ftp-root-{len(servers)}"
        root.mkdir()
        s = ScriptedFtp(root, *options)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.kill()


class HostilePeer:
    """Accepts connections on 127.0.0.1 and runs `script(conn)` for each."""

    def __init__(self, script):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.script = script
        self.conns = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self.script(conn)
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


@pytest.fixture
def hostile_peer():
    peers = []

    def start(script):
        p = HostilePeer(script)
        peers.append(p)
        return p

    yield start
    for p in peers:
        p.close()


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data.decode().strip()


# --------------------------------------------------------------------- proftpd

PROFTPD_CONF = """ServerType standalone
ServerName "zolvet test"
DefaultServer on
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
Port {port}
PassivePorts {passive_low} {passive_high}
User nobody
Group nogroup
PidFile {dir}/proftpd.pid
ScoreboardFile {dir}/scoreboard
DelayTable none
WtmpLog off
TransferLog none
SystemLog {dir}/system.log
UseReverseDNS off
AuthOrder mod_auth_file.c
AuthUserFile {dir}/passwd
AuthGroupFile {dir}/group
RequireValidShell off
DefaultRoot ~
# A text editor's save writes the file in place.
AllowOverwrite on
TimesGMT on
ListOptions "-a"
ModulePath /usr/lib/proftpd
LoadModule mod_tls.c
<IfModule mod_tls.c>
  TLSEngine on
  TLSLog {dir}/tls.log
  TLSProtocol TLSv1.2 TLSv1.3
  TLSECCertificateFile {cert}
  TLSECCertificateKeyFile {key}
  TLSVerifyClient off
  TLSRequired {required}
</IfModule>
{extra}
"""


class Proftpd:
    """proftpd 1.3 on 127.0.0.1 with explicit FTPS (mod_tls), one virtual
    user whose home is `root`. It refuses protected data connections that
    do not resume the control connection's TLS session. `extra` adds
    configuration lines (a short TimeoutIdle, say)."""

    def __init__(self, folder: Path, certs, required="off", extra=""):
        import socket as socketmod
        import tempfile
        self.dir = folder
        folder.mkdir(parents=True)
        # The server's user (nobody) must reach its home, and pytest's own
        # folders are private to root.
        self._outer = Path(tempfile.mkdtemp(prefix="zolvet-proftpd-"))
        os.chmod(self._outer, 0o755)
        self.root = self._outer / "home"
        self.root.mkdir()
        os.chown(self.root, 65534, 65534)
        self.user, self.password = "tester", "secret"
        hashed = subprocess.run(["openssl", "passwd", "-6", self.password], capture_output=True, text=True,
                                check=True).stdout.strip()
        passwd = folder / "passwd"
        passwd.write_text(f"{self.user}:{hashed}:65534:65534::{self.root}:/bin/false\n")
        os.chmod(passwd, 0o600)
        group = folder / "group"
        group.write_text("nogroup:x:65534:\n")
        os.chmod(group, 0o600)
        ports = []
        for _ in range(2):
            s = socketmod.socket()
            s.bind(("127.0.0.1", 0))
            ports.append(s)
        self.port = ports[0].getsockname()[1]
        passive = ports[1].getsockname()[1]
        for s in ports:
            s.close()
        conf = folder / "proftpd.conf"
        conf.write_text(PROFTPD_CONF.format(port=self.port, dir=folder, cert=certs.server_cert, key=certs.server_key,
                                            required=required, passive_low=passive, passive_high=passive + 20,
                                            extra=extra))
        self.proc = subprocess.Popen(["/usr/sbin/proftpd", "-n", "-q", "-c", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 15
        while True:
            try:
                socketmod.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("proftpd did not start: " + self.proc.stderr.read().decode(errors="replace"))
                time.sleep(0.05)

    def put(self, relative, data=b""):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        for p in [path, *path.parents]:
            if p == self.root:
                break
            os.chown(p, 65534, 65534)
        return path

    def connect_args(self, conn_id="p1", protocol="ftps", host="127.0.0.1", **extra):
        args = {"connId": conn_id, "protocol": protocol, "host": host, "port": self.port,
                "username": self.user, "password": self.password}
        args.update(extra)
        return args

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self._outer, ignore_errors=True)


# ------------------------------------------------------------------------ sshd

SFTP_USER = "zolvet-sftp"  # made by scripts/install-deps.sh --tests
SSH_USER = "zolvet-ssh"  # the same, with a login shell

SSHD_CONF = """Port {port}
ListenAddress 127.0.0.1
{host_keys}
PidFile {dir}/sshd.pid
AuthorizedKeysFile {outer}/authorized_keys
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin no
AllowUsers {user} zolvet-ssh
Subsystem sftp {sftp} -d {root}
LogLevel ERROR
{extra}
"""

KEY_TYPES = {"ed25519": ["-t", "ed25519"], "ecdsa": ["-t", "ecdsa", "-b", "256"], "rsa": ["-t", "rsa", "-b", "3072"]}


def keygen(path: Path, passphrase="", kind="ed25519"):
    """A new key at `path` (kept when one is there already); its private text."""
    if not path.exists():
        subprocess.run(["ssh-keygen", "-q", *KEY_TYPES[kind], "-N", passphrase, "-f", str(path)], check=True)
    return path.read_text()


def public_fingerprint(pub_path: Path):
    """The key type and "SHA256:..." fingerprint of an OpenSSH public key file."""
    import base64
    import hashlib
    kind, blob = pub_path.read_text().split()[:2]
    digest = hashlib.sha256(base64.b64decode(blob)).digest()
    return kind, "SHA256:" + base64.b64encode(digest).decode().rstrip("=")


class Sshd:
    """OpenSSH's sshd on a free port of 127.0.0.1 with its own Ed25519 host
    key; SFTP_USER logs in with `key` (or `locked_key`, passphrase "pass").
    `host_keys` and `user_key` choose other key types; a folder used before
    keeps its keys, and `port` its port (a server restarted with other keys).
    `sftp_server` serves SFTP from a process of its own, which a test can
    stop or kill (`sftp_server_pids`); a text names the program to run.
    `launcher` comes before sshd's own command line (a private mount
    namespace, say); it must end by exec'ing the rest."""

    def __init__(self, folder: Path, host_keys=("ed25519",), user_key="ed25519", port=None, extra="",
                 sftp_server=False, launcher=()):
        import pwd
        import shutil
        import socket as socketmod
        import tempfile
        folder.mkdir(parents=True, exist_ok=True)
        self.dir = folder
        user = pwd.getpwnam(SFTP_USER)
        self._outer = Path(tempfile.mkdtemp(prefix="zolvet-sshd-"))
        os.chmod(self._outer, 0o755)
        self.root = self._outer / "files"
        self.root.mkdir()
        os.chown(self.root, user.pw_uid, user.pw_gid)
        self.uid, self.gid = user.pw_uid, user.pw_gid
        for kind in host_keys:
            keygen(folder / f"host_{kind}", kind=kind)
        self.host_keys = {kind: public_fingerprint(folder / f"host_{kind}.pub") for kind in host_keys}
        self.host_key_line = (folder / f"host_{host_keys[0]}.pub").read_text().split()
        self.key = keygen(folder / ("user" if user_key == "ed25519" else f"user_{user_key}"), kind=user_key)
        user_pub = folder / (("user" if user_key == "ed25519" else f"user_{user_key}") + ".pub")
        self.locked_key = keygen(folder / "locked", "pass")
        (self._outer / "authorized_keys").write_text(
            user_pub.read_text() + (folder / "locked.pub").read_text())
        os.chmod(self._outer / "authorized_keys", 0o644)
        if port is None:
            s = socketmod.socket()
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            s.close()
        self.port = port
        conf = folder / "sshd_config"
        sftp = "internal-sftp"
        if sftp_server:
            sftp = sftp_server if isinstance(sftp_server, str) else "/usr/lib/openssh/sftp-server"
        conf.write_text(SSHD_CONF.format(port=self.port, dir=folder, outer=self._outer, user=SFTP_USER,
                                         root=self.root, extra=extra, sftp=sftp,
                                         host_keys="\n".join(f"HostKey {folder}/host_{k}" for k in host_keys)))
        os.makedirs("/run/sshd", exist_ok=True)
        self.proc = subprocess.Popen([*launcher, "/usr/sbin/sshd", "-D", "-e", "-f", str(conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 15
        while True:
            try:
                socketmod.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("sshd did not start: " + self.proc.stderr.read().decode(errors="replace"))
                time.sleep(0.05)
        self._shutil = shutil

    @property
    def fingerprint(self):
        import base64
        import hashlib
        blob = base64.b64decode(self.host_key_line[1])
        return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")

    def put(self, relative, data=b""):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        for p in [path, *path.parents]:
            if p == self.root:
                break
            os.chown(p, self.uid, self.gid)
        return path

    def connect_args(self, conn_id="s1", **extra):
        args = {"connId": conn_id, "protocol": "sftp", "host": "127.0.0.1", "port": self.port,
                "username": SFTP_USER, "privateKey": self.key}
        args.update(extra)
        return args

    def descendants(self):
        """The process ids of the sessions this sshd started (by parentage)."""
        found, todo = [], [self.proc.pid]
        while todo:
            pid = todo.pop()
            try:
                children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
            except OSError:
                continue
            for c in children:
                found.append(int(c))
                todo.append(int(c))
        return found

    def sftp_server_pids(self):
        found = []
        for pid in self.descendants():
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip() == "sftp-server":
                    found.append(pid)
            except OSError:
                pass
        return found

    def stop(self):
        """Ends the server and every session it is serving."""
        import signal
        sessions = self.descendants() if self.proc.poll() is None else []
        stop_process(self.proc)
        for pid in sessions:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self._shutil.rmtree(self._outer, ignore_errors=True)


@pytest.fixture
def sshd(tmp_path):
    server = Sshd(tmp_path / "sshd")
    yield server
    server.stop()


def accept_next_prompt(host, sshd, accept=True):
    """Answers the host-key question the next connect opens."""
    ev = host.wait_event("ssh:host_key_prompt")
    payload = ev["payload"]
    assert payload["host"] == "127.0.0.1" and payload["port"] == sshd.port
    assert payload["keyType"] == "ssh-ed25519" and payload["fingerprint"] == sshd.fingerprint
    assert payload["timeoutSecs"] == 90
    host.call("ssh_host_key_respond", {"requestId": payload["requestId"], "accept": accept})
    return payload


# ---------------------------------------------------------------------- vsftpd

VSFTPD = "/opt/zolvet-test/vsftpd/usr/sbin/vsftpd"  # unpacked by scripts/install-deps.sh --tests

VSFTPD_CONF = """listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port={port}
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=NO
anon_root={root}
ftp_username={user}
nopriv_user={user}
no_anon_password=YES
secure_chroot_dir={empty}
seccomp_sandbox=NO
xferlog_enable=NO
syslog_enable=NO
vsftpd_log_file={dir}/vsftpd.log
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=YES
ssl_ciphers=HIGH
rsa_cert_file={cert}
rsa_private_key_file={key}
"""


class Vsftpd:
    """vsftpd 3.0.3 on 127.0.0.1: anonymous, read-only, FTPS required, and
    data connections that do not reuse the control's TLS session refused."""

    def __init__(self, folder: Path, certs):
        import socket as socketmod
        import tempfile
        folder.mkdir(parents=True)
        self._outer = Path(tempfile.mkdtemp(prefix="zolvet-vsftpd-"))
        os.chmod(self._outer, 0o755)
        self.root = self._outer / "root"
        self.root.mkdir(mode=0o755)
        empty = self._outer / "empty"
        empty.mkdir(mode=0o755)
        s = socketmod.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        conf = folder / "vsftpd.conf"
        conf.write_text(VSFTPD_CONF.format(port=self.port, root=self.root, user=SFTP_USER, empty=empty, dir=folder,
                                           cert=certs.server_cert, key=certs.server_key))
        os.chmod(conf, 0o600)
        self.proc = subprocess.Popen([VSFTPD, str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 15
        while True:
            try:
                socketmod.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("vsftpd did not start: " + self.proc.stderr.read().decode(errors="replace"))
                time.sleep(0.05)

    def connect_args(self, conn_id="v1", **extra):
        args = {"connId": conn_id, "protocol": "ftps", "host": "127.0.0.1", "port": self.port,
                "username": "anonymous", "password": "guest"}
        args.update(extra)
        return args

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self._outer, ignore_errors=True)
