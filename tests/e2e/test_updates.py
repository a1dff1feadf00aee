"""Update installers and extension bundles through zolvet-host against nginx
over TLS (a test authority the host trusts through ZOLVET_RELEASE_CA_FILE,
"localhost" as the only release host), real Debian packages made by
dpkg-deb, real Windows executables made by the MinGW binutils, and a stub
xdg-open first in PATH."""
import hashlib
import io
import os
import shutil
import ssl
import subprocess
import tarfile
import threading
import time
from pathlib import Path

import pytest

from http_fixtures import NGINX_HTTP_HEAD, Listener, certs, free_port, run_nginx, stop  # noqa: F401

RUNNING = "1.1.3"

NGINX_CONF = NGINX_HTTP_HEAD + """
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        root {root};
        location = /moved {{ return 302 /new.deb; }}
        location = /chain {{ return 302 /moved; }}
        location = /plain {{ return 302 http://127.0.0.1:{plain}/new.deb; }}
    }}
}}
"""


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def deb(folder: Path, name: str, version: str) -> Path:
    pkg = folder / f"pkg-{name}"
    (pkg / "DEBIAN").mkdir(parents=True)
    (pkg / "DEBIAN" / "control").write_text(
        f"Package: zolvet\nVersion: {version}\nArchitecture: amd64\nMaintainer: t <t@example.test>\nDescription: t\n")
    (pkg / "usr" / "share" / "zolvet").mkdir(parents=True)
    (pkg / "usr" / "share" / "zolvet" / "payload").write_bytes(os.urandom(50_000))
    out = folder / name
    subprocess.run(["dpkg-deb", "--build", "-Zxz", str(pkg), str(out)], check=True, capture_output=True)
    return out


def deb_without_version(folder: Path, name: str) -> Path:
    """dpkg-deb refuses a control file without Version: the ar archive is
    written here, as a package carries it."""
    control = io.BytesIO()
    with tarfile.open(fileobj=control, mode="w:gz") as tar:
        text = b"Package: zolvet\nArchitecture: amd64\n"
        info = tarfile.TarInfo("./control")
        info.size = len(text)
        tar.addfile(info, io.BytesIO(text))
    members = [(b"debian-binary", b"2.0\n"), (b"control.tar.gz", control.getvalue())]
    out = bytearray(b"!<arch>\n")
    for member, data in members:
        out += member.ljust(16) + b"0".ljust(12) + b"0".ljust(6) + b"0".ljust(6) + b"100644".ljust(8)
        out += str(len(data)).encode().ljust(10) + b"`\n" + data + (b"\n" if len(data) % 2 else b"")
    path = folder / name
    path.write_bytes(bytes(out))
    return path


def exe(folder: Path, name: str, file_version=None) -> Path:
    work = folder / f"pe-{name}"
    work.mkdir()
    (work / "a.s").write_text(".globl _start\n_start:\n ret\n")
    subprocess.run(["x86_64-w64-mingw32-as", "a.s", "-o", "a.o"], cwd=work, check=True)
    objects = ["a.o"]
    if file_version:
        (work / "v.rc").write_text(f"1 VERSIONINFO\nFILEVERSION {file_version}\nPRODUCTVERSION 9,9,9,9\nBEGIN\nEND\n")
        subprocess.run(["x86_64-w64-mingw32-windres", "--preprocessor=cat", "v.rc", "-O", "coff", "-o", "v.o"],
                       cwd=work, check=True)
        objects.append("v.o")
    out = folder / name
    subprocess.run(["x86_64-w64-mingw32-ld", *objects, "-o", str(out), "-e", "_start"], cwd=work, check=True)
    return out


class CutOffServer:
    """TLS on 127.0.0.1: announces 1,000,000 bytes, sends 10, then hangs up."""

    def __init__(self, certs):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certs.server_cert, certs.server_key)
        self.listener = Listener(self._answer)
        self.port = self.listener.port

    def _answer(self, conn):
        try:
            with self.context.wrap_socket(conn, server_side=True) as tls:
                tls.recv(65536)
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n0123456789")
        except (OSError, ssl.SSLError):
            pass

    def close(self):
        self.listener.close()


class TrickleServer:
    """TLS on 127.0.0.1: announces 32 MiB, sends `prefix` padded to 64 KiB,
    then 64 KiB every 50 ms until the client goes or the server closes."""

    def __init__(self, certs, prefix: bytes):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certs.server_cert, certs.server_key)
        self.prefix = prefix
        self.closing = threading.Event()
        self.listener = Listener(lambda conn: threading.Thread(target=self._answer, args=(conn,), daemon=True).start())
        self.port = self.listener.port

    def url(self, name):
        return f"https://localhost:{self.port}/{name}"

    def _answer(self, conn):
        block = 64 * 1024
        try:
            with self.context.wrap_socket(conn, server_side=True) as tls:
                tls.recv(65536)
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (32 << 20))
                tls.sendall(self.prefix.ljust(block, b"\0"))
                for _ in range((32 << 20) // block - 1):
                    if self.closing.wait(0.05):
                        return
                    tls.sendall(b"\0" * block)
        except (OSError, ssl.SSLError):
            pass

    def close(self):
        self.closing.set()
        self.listener.close()


class PlainServer:
    """Plain HTTP on 127.0.0.1: answers any request with `body`, counting them."""

    def __init__(self, body: bytes):
        self.body = body
        self.requests = 0
        self.listener = Listener(self._answer)
        self.port = self.listener.port

    def _answer(self, conn):
        with conn:
            try:
                conn.recv(65536)
                self.requests += 1
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(self.body)
                             + self.body)
            except OSError:
                pass

    def close(self):
        self.listener.close()


class Release:
    def __init__(self, folder: Path, certs):
        self.root = folder / "www"
        self.root.mkdir(parents=True)
        self.files = {
            "new.deb": deb(folder, "new.deb", "1.4.0"),
            "epoch.deb": deb(folder, "epoch.deb", "1:1.5.0-2"),
            "same.deb": deb(folder, "same.deb", RUNNING),
            "none.deb": deb_without_version(folder, "none.deb"),
            "app.exe": exe(folder, "app.exe", "1,4,0,7"),
            "old.exe": exe(folder, "old.exe", "1,1,3,0"),
            "bare.exe": exe(folder, "bare.exe"),
        }
        for name, path in self.files.items():
            shutil.copy(path, self.root / name)
        (self.root / "bundle.js").write_bytes(b"export default 1;\n" * 1000)
        (self.root / "other.js").write_bytes(b"export default 2;\n")
        (self.root / "empty.js").write_bytes(b"")
        self.plain = PlainServer(self.files["new.deb"].read_bytes())
        self.port = free_port()
        conf = NGINX_CONF.format(prefix=folder, port=self.port, cert=certs.server_cert, key=certs.server_key,
                                 root=self.root, plain=self.plain.port)
        self.proc = run_nginx(folder, conf, (self.port,))
        self.cut_off = CutOffServer(certs)
        # A package whose control member (version 9.9.9, newer than the
        # running one) comes first, then a body that never ends in time.
        self.trickled = deb(folder, "zolvet_9.9.9_amd64.deb", "9.9.9").read_bytes()
        self.trickle = TrickleServer(certs, self.trickled)

    def url(self, name):
        return f"https://localhost:{self.port}/{name}"

    def bytes(self, name):
        return (self.root / name).read_bytes()

    def sha(self, name):
        return sha(self.bytes(name))


@pytest.fixture(scope="module")
def release(tmp_path_factory, certs):
    server = Release(tmp_path_factory.mktemp("release"), certs)
    yield server
    server.cut_off.close()
    server.trickle.close()
    server.plain.close()
    stop(server.proc)


@pytest.fixture
def stub_opener(tmp_path):
    """xdg-open that records its arguments, session, process group and
    standard streams, first in PATH."""
    folder = tmp_path / "bin"
    folder.mkdir()
    record = tmp_path / "xdg-open.record"
    script = folder / "xdg-open"
    script.write_text(f"""#!/bin/sh
fd0=$(readlink /proc/$$/fd/0)
fd1=$(readlink /proc/$$/fd/1)
fd2=$(readlink /proc/$$/fd/2)
{{
echo "args:$*"
echo "sid:$(ps -o sid= -p $$ | tr -d ' ')"
echo "fd0:$fd0"
echo "fd1:$fd1"
echo "fd2:$fd2"
}} > {record}.part
mv {record}.part {record}
""")
    script.chmod(0o755)
    return folder, record


@pytest.fixture
def updater_env(certs, stub_opener):
    folder, _ = stub_opener
    return {"ZOLVET_RELEASE_HOSTS": "localhost", "ZOLVET_RELEASE_CA_FILE": str(certs.ca),
            "PATH": f"{folder}:{os.environ['PATH']}"}


@pytest.fixture
def updater(start_host, updater_env, stub_opener):
    host = start_host(env=updater_env)
    host.record = stub_opener[1]
    return host


def wait_for(probe, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def files_in(folder):
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


def download(host, url, filename, digest=None, expected=None, timeout=60):
    request = {"url": url, "filename": filename}
    if digest is not None:
        request["sha256"] = digest
    if expected is not None:
        request["expectedVersion"] = expected
    msg = host.answer(host.send("download_update", {"request": request}), timeout)
    return msg.get("ok"), msg.get("err")


def updates_dir(host):
    return host.data_dir / "temp" / "updates"


def test_download_keeps_only_verified_installers(updater, release):
    host = updater
    folder = updates_dir(host)
    # Refused before any request: nothing is created.
    for url, filename, digest, err in [
        (f"http://localhost:{release.port}/new.deb", "new.deb", release.sha("new.deb"), "Download URL must use HTTPS"),
        (f"https://127.0.0.1:{release.port}/new.deb", "new.deb", release.sha("new.deb"),
         "Download URL must be from the official release server"),
        ("https://", "new.deb", release.sha("new.deb"), "Invalid download URL"),
        (release.url("new.deb"), "new.deb", None, "sha256 checksum is required for update integrity verification"),
        (release.url("new.deb"), "new.deb", "", "sha256 checksum is required for update integrity verification"),
    ]:
        assert download(host, url, filename, digest) == (None, err)
    assert not folder.exists()
    assert download(host, release.url("missing.deb"), "x.deb", "00") == (None, "Download failed: HTTP 404")
    assert download(host, f"https://localhost:{free_port()}/x.deb", "x.deb", "00")[1].startswith("Download failed: ")

    # Stored under the last component, digest compared without regard to case.
    ok, err = download(host, release.url("new.deb"), "../..\\up/new.deb", release.sha("new.deb").upper())
    assert err is None
    assert ok == {"path": str(folder / "new.deb"), "bytes_written": len(release.bytes("new.deb"))}
    assert (folder / "new.deb").read_bytes() == release.bytes("new.deb")
    # Redirects are followed to the final answer.
    assert download(host, release.url("chain"), "moved.deb", release.sha("new.deb"))[1] is None
    assert download(host, release.url("new.deb"), "..", release.sha("new.deb")) == (None, "Invalid filename")

    refusals = [
        ("new.deb", "bad.deb", release.sha("new.deb") + " ", None, "Download checksum mismatch"),
        ("same.deb", "same.deb", release.sha("same.deb"), None,
         f"Refusing to install: the downloaded build is version {RUNNING}, which is not newer than the installed "
         f"version {RUNNING}. The update manifest may have been tampered with."),
        ("none.deb", "none.deb", release.sha("none.deb"), None,
         "Refusing to install: this artifact's version should have been readable and was not "
         "(no Version field in the .deb's control file)."),
        ("epoch.deb", "epoch.deb", release.sha("epoch.deb"), "1.6.0",
         "Refusing to install: the update manifest declared version 1.6.0 but the downloaded build is version "
         "1.5.0-2."),
        ("old.exe", "old.exe", release.sha("old.exe"), None,
         f"Refusing to install: the downloaded build is version 1.1.3, which is not newer than the installed "
         f"version {RUNNING}. The update manifest may have been tampered with."),
        ("bare.exe", "bare.exe", release.sha("bare.exe"), None,
         "Refusing to install: this artifact's version should have been readable and was not "
         "(no VS_FIXEDFILEINFO version resource in the .exe)."),
        ("bundle.js", "bundle.js", release.sha("bundle.js"), None,
         "Refusing to install: the update's real version could not be verified "
         "(no readable embedded version for a .js artifact)."),
    ]
    for name, filename, digest, expected, err in refusals:
        assert download(host, release.url(name), filename, digest, expected) == (None, err), name
        assert not (folder / filename).exists(), name
    # A body cut short leaves nothing behind either.
    ok, err = download(host, f"https://localhost:{release.cut_off.port}/cut.deb", "cut.deb", "00")
    assert err.startswith("Download stream error: "), err
    assert not (folder / "cut.deb").exists()

    # The epoch is dropped; a declared version with a suffix or a "v" matches.
    assert download(host, release.url("epoch.deb"), "epoch.deb", release.sha("epoch.deb"), "v1.5.0")[1] is None
    ok, err = download(host, release.url("app.exe"), "Setup.EXE", release.sha("app.exe"), "1.4.0-beta")
    assert err is None and ok["bytes_written"] == len(release.bytes("app.exe"))
    assert sorted(p.name for p in folder.iterdir()) == ["Setup.EXE", "epoch.deb", "moved.deb", "new.deb"]


def test_downloads_of_one_name_run_one_after_the_other(updater, release):
    host = updater
    calls = [host.send("download_update", {"request": {"url": release.url("new.deb"), "filename": "same-name.deb",
                                                       "sha256": release.sha("new.deb")}})
             for _ in range(6)]
    answers = [host.answer(c, 60) for c in calls]
    assert all("ok" in a for a in answers), answers
    assert (updates_dir(host) / "same-name.deb").read_bytes() == release.bytes("new.deb")
    # The array form of the request is read too.
    assert host.call("download_update", {"request": [release.url("new.deb"), "arr.deb", release.sha("new.deb")]},
                     timeout=60)["bytes_written"] == len(release.bytes("new.deb"))


def test_an_installer_still_downloading_or_cut_off_by_a_kill_is_never_started(updater, release, start_host,
                                                                              updater_env):
    host = updater
    folder = updates_dir(host)
    name = "zolvet_9.9.9_amd64.deb"
    call = host.send("download_update", {"request": {"url": release.trickle.url(name), "filename": name,
                                                     "sha256": "0" * 64}})

    def partial():
        return [p for p in folder.iterdir() if p.stat().st_size >= len(release.trickled)] if folder.exists() else []
    staged = wait_for(partial)
    # Mid-download: only a hidden temporary file, which no launch accepts.
    assert [p.name for p in staged] == files_in(folder)
    assert all(n.startswith(f".{name}.") and n.endswith(".tmp") for n in files_in(folder)), files_in(folder)
    err = host.error_of("open_update_installer", {"path": str(folder / name)})
    assert err.startswith("Invalid installer path: "), err
    err = host.error_of("open_update_installer", {"path": str(staged[0])})
    assert err.startswith("Refusing to install: ") or err.startswith("Failed to start installer: "), err
    assert not host.answered(call)
    assert not host.record.exists()

    # Killed mid-body: still nothing under an installer's name.
    host.proc.kill()
    host.proc.wait()
    assert not [n for n in files_in(folder) if n.lower().endswith(".deb")], files_in(folder)
    # The next download into the folder removes what the killed one left.
    again = start_host(env=updater_env)
    assert download(again, release.url("new.deb"), "new.deb", release.sha("new.deb"))[1] is None
    assert files_in(folder) == ["new.deb"]


def test_a_redirect_off_https_is_refused_before_any_plain_request(updater, release):
    before = release.plain.requests
    target = f"http://127.0.0.1:{release.plain.port}/new.deb"
    assert download(updater, release.url("plain"), "plain.deb", release.sha("new.deb")) == (
        None, f"Download failed: error following redirect for url ({target}): URL scheme is not allowed")
    assert release.plain.requests == before
    assert files_in(updates_dir(updater)) == []


def test_a_bundle_download_cut_off_by_a_kill_leaves_no_temporary_file_for_good(updater, release, start_host,
                                                                              updater_env):
    host = updater
    folder = host.data_dir / "extensions" / "notes" / "1.0.0"
    host.send("download_extension_bundle", {"request": {"url": release.trickle.url("x.js"), "slug": "notes",
                                                        "version": "1.0.0", "sha256": "0" * 64}})
    left = wait_for(lambda: [n for n in files_in(folder) if n.startswith(".main.js.") and n.endswith(".tmp")])
    host.proc.kill()
    host.proc.wait()
    assert files_in(folder) == left
    again = start_host(env=updater_env)
    assert bundle(again, release.url("bundle.js"), "notes", "1.0.0", release.sha("bundle.js"))[1] is None
    assert files_in(folder) == ["main.js"]


def children_states(pid):
    states = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        for child in (task / "children").read_text().split():
            try:
                states.append(Path(f"/proc/{child}/stat").read_text().split(")")[1].split()[0])
            except FileNotFoundError:
                pass
    return states


def test_open_installer_checks_the_file_and_hands_the_package_to_the_desktop(updater, release, tmp_path):
    host = updater
    folder = updates_dir(host)
    elsewhere = tmp_path / "elsewhere.deb"
    elsewhere.write_bytes(release.bytes("new.deb"))
    # Before the first download the folder does not exist.
    err = host.error_of("open_update_installer", {"path": str(folder / "new.deb")})
    assert err.startswith("Invalid installer path: "), err
    err = host.error_of("open_update_installer", {"path": str(elsewhere)})
    assert err.startswith("Updates directory unavailable: "), err
    assert host.error_of("open_update_installer", {"path": "new.deb"}) == "Installer path must be absolute"

    assert download(host, release.url("new.deb"), "new.deb", release.sha("new.deb"))[1] is None
    assert download(host, release.url("app.exe"), "app.exe", release.sha("app.exe"))[1] is None
    sibling = folder.parent / "updates2"
    sibling.mkdir()
    shutil.copy(folder / "new.deb", sibling / "new.deb")
    (folder / "sub").mkdir()
    for path, err in [
        (str(sibling / "new.deb"), "Installer must be inside the app updates directory"),
        (str(elsewhere), "Installer must be inside the app updates directory"),
        (str(folder / "sub"), "Installer file not found"),
        (str(folder / "app.exe"), "Failed to start installer: only .deb packages are installed on Linux"),
    ]:
        assert host.error_of("open_update_installer", {"path": path}) == err
    assert host.error_of("open_update_installer", {"path": str(folder / "new.deb"), "expectedVersion": "2.0"}) == (
        "Refusing to install: the update manifest declared version 2.0 but the downloaded build is version 1.4.0.")
    assert not host.record.exists()

    # A path that reaches the folder through ".." is judged by where it leads.
    assert host.call("open_update_installer", {"path": str(folder / "sub" / ".." / "new.deb")}) is None
    deadline = time.monotonic() + 30
    while not host.record.exists():
        assert time.monotonic() < deadline, "xdg-open was not started"
        time.sleep(0.05)
    seen = dict(line.split(":", 1) for line in host.record.read_text().splitlines())
    assert seen["args"] == str((folder / "new.deb").resolve())
    host_sid = subprocess.run(["ps", "-o", "sid=", "-p", str(host.proc.pid)], capture_output=True,
                              text=True).stdout.strip()
    assert seen["sid"] != host_sid
    assert seen["fd0"] == seen["fd1"] == seen["fd2"] == "/dev/null"
    # Neither the installer nor the helper that started it is left to the host.
    assert "Z" not in children_states(host.proc.pid)


def test_quit_for_update_exits_after_the_delay_and_lets_the_window_close(updater):
    host = updater
    start = time.monotonic()
    assert host.call("quit_for_update") is None
    host.shell("close-requested", window="main")
    assert host.proc.wait(30) == 0
    assert time.monotonic() - start >= 0.7
    assert not [e for e in host.events("host:window") if e["payload"].get("action") == "hide"]


def bundle(host, url, slug, version, digest, timeout=60):
    msg = host.answer(host.send("download_extension_bundle", {"request": {
        "url": url, "slug": slug, "version": version, "sha256": digest}}), timeout)
    return msg.get("ok"), msg.get("err")


def test_bundles_are_replaced_only_by_verified_ones(updater, release):
    host = updater
    root = host.data_dir / "extensions"
    ok, err = bundle(host, release.url("bundle.js"), "acme/notes", "1.2.0/", release.sha("bundle.js").upper())
    assert err is None
    stored = root / "notes" / "1.2.0" / "main.js"
    assert ok == {"path": str(stored), "bytes_written": len(release.bytes("bundle.js"))}
    assert stored.read_bytes() == release.bytes("bundle.js")

    # Every failure leaves the verified bundle where it was, and no temporary file.
    for url, slug, version, digest, err in [
        (release.url("other.js"), "notes", "1.2.0", "", "sha256 checksum is required for extension bundle verification"),
        (release.url("other.js"), "notes", "1.2.0", release.sha("bundle.js"), "Extension bundle checksum mismatch"),
        (release.url("other.js"), "notes", "1.2.0", release.sha("other.js") + " ", "Extension bundle checksum mismatch"),
        (f"https://localhost:{release.cut_off.port}/x.js", "notes", "1.2.0", "00", None),
        (release.url("missing.js"), "notes", "1.2.0", "00", "Download failed: HTTP 404"),
        (release.url("other.js"), "..", "1.2.0", release.sha("other.js"), "Invalid extension slug"),
        (release.url("other.js"), "notes", "", release.sha("other.js"), "Invalid extension version"),
        (f"https://127.0.0.1:{release.port}/other.js", "notes", "1.2.0", release.sha("other.js"),
         "Download URL must be from the official release server"),
    ]:
        got = bundle(host, url, slug, version, digest)
        if err is None:
            assert got[1].startswith("Download stream error: "), got
        else:
            assert got == (None, err), url
        assert stored.read_bytes() == release.bytes("bundle.js")
        assert [p.name for p in stored.parent.iterdir()] == ["main.js"]

    # A verified one replaces it; an empty body is a bundle too.
    assert bundle(host, release.url("other.js"), "notes", "1.2.0", release.sha("other.js"))[1] is None
    assert stored.read_bytes() == release.bytes("other.js")
    assert bundle(host, release.url("empty.js"), "notes", "2.0.0", sha(b""))[0]["bytes_written"] == 0


def test_delete_removes_every_version_and_the_accounts_data(updater, release, tmp_path):
    host = updater
    root = host.data_dir / "extensions"
    for version in ("1.0.0", "2.0.0"):
        assert bundle(host, release.url("bundle.js"), "notes", version, release.sha("bundle.js"))[1] is None
    account_data = host.data_dir / "users" / "_local" / "extensions" / "notes"
    account_data.mkdir(parents=True)
    (account_data / "storage.json").write_text("{}")
    assert host.call("delete_extension_bundle", {"slug": "notes"}) is None
    assert not (root / "notes").exists()
    assert not account_data.exists()
    # Nothing stored: still null, the account's data still removed.
    account_data.mkdir(parents=True)
    assert host.call("delete_extension_bundle", {"slug": "notes"}) is None
    assert not account_data.exists()
    assert host.error_of("delete_extension_bundle", {"slug": ".."}) == "Invalid extension slug"
    # A bundle folder that is a link to a folder outside is not followed out.
    outside = tmp_path / "outside"
    (outside / "1.0.0").mkdir(parents=True)
    (root / "linked").symlink_to(outside)
    assert host.error_of("delete_extension_bundle", {"slug": "linked"}) == (
        "Path is outside the allowed extensions directory")
    assert (outside / "1.0.0").exists()
