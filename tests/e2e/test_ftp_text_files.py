"""The file manager's text editor through zolvet-host: local files, FTP
(scripted pyftpdlib), FTPS (proftpd) and SFTP (OpenSSH), with the change
check and saves that replace the file whole."""
import os
import stat
import subprocess

import pytest

from ftp_fixtures import Proftpd, accept_next_prompt, scripted_ftp, sshd  # noqa: F401
from http_fixtures import certs  # noqa: F401

LIMIT = 2_097_152
CHANGED = "remote_changed: the file was modified on the server"


# ----------------------------------------------------------------- local files

def test_local_reads_limit_text_test_and_refusals(host, tmp_path):
    exact = tmp_path / "exact.txt"
    exact.write_bytes(b"a" * LIMIT)
    got = host.call("ftp_local_read_text", {"path": str(exact)})
    assert list(got) == ["content", "mtime", "size"] and got["size"] == LIMIT
    over = tmp_path / "over.txt"
    over.write_bytes(b"a" * (LIMIT + 1))
    assert host.error_of("ftp_local_read_text", {"path": str(over)}) == f"too_large: {over} is {LIMIT + 1} bytes"

    kept = tmp_path / "kept.txt"
    kept.write_bytes("\ufeffline\r\nnul\x00tab\t\r\n".encode())
    got = host.call("ftp_local_read_text", {"path": str(kept)})
    assert got == {"content": "\ufeffline\r\nnul\x00tab\t\r\n", "mtime": int(os.stat(kept).st_mtime), "size": 19}

    for name, data in [("latin.txt", b"caf\xe9"), ("cut.txt", b"ok \xe2\x82"), ("ff.txt", b"\xff")]:
        p = tmp_path / name
        p.write_bytes(data)
        assert host.error_of("ftp_local_read_text", {"path": str(p)}) == f"not_text: {p} is not a UTF-8 text file"

    old = tmp_path / "old.txt"
    old.write_bytes(b"x")
    os.utime(old, (-10, -10))
    assert host.call("ftp_local_read_text", {"path": str(old)})["mtime"] is None
    assert host.call("ftp_local_write_text", {"path": str(old), "content": "y", "expectedMtime": 5}) is not None

    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    for cmd, extra in [("ftp_local_read_text", {}), ("ftp_local_write_text", {"content": "x"})]:
        assert host.error_of(cmd, {"path": str(tmp_path), **extra}) == f"{tmp_path} is not a file"
        assert host.error_of(cmd, {"path": str(fifo), **extra}) == f"{fifo} is not a file"
        assert host.error_of(cmd, {"path": str(host.data_dir), **extra}) == \
            "app_owned: Zolvet's own data files cannot be opened or edited from here"

    missing = tmp_path / "new.txt"
    err = host.error_of("ftp_local_write_text", {"path": str(missing), "content": "x"})
    assert err.startswith(f"cannot resolve {missing}: ") and not missing.exists()


def test_local_saves_check_replace_whole_and_keep_links(host, tmp_path):
    tmp_path = tmp_path / "work"
    tmp_path.mkdir()
    f = tmp_path / "notes.txt"
    f.write_bytes(b"one")
    f.chmod(0o640)
    before = os.stat(f)
    mtime = host.call("ftp_local_read_text", {"path": str(f)})["mtime"]

    assert host.error_of("ftp_local_write_text", {"path": str(f), "content": "x", "expectedMtime": mtime - 1}) == CHANGED
    assert f.read_bytes() == b"one"
    big = host.error_of("ftp_local_write_text", {"path": str(f), "content": "a" * (LIMIT + 1)})
    assert big == f"too_large: the buffer is {LIMIT + 1} bytes" and f.read_bytes() == b"one"

    got = host.call("ftp_local_write_text", {"path": str(f), "content": "two\r\n", "expectedMtime": mtime})
    after = os.stat(f)
    assert got == {"mtime": int(after.st_mtime)} and f.read_bytes() == b"two\r\n"
    # Replaced whole: a new file under the name, same permissions, no sibling left.
    assert after.st_ino != before.st_ino and stat.S_IMODE(after.st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["notes.txt"]
    host.call("ftp_local_write_text", {"path": str(f), "content": "a" * LIMIT, "expectedMtime": None})
    assert f.stat().st_size == LIMIT

    # A hard-linked file is written in place, so both names keep seeing it.
    linked = tmp_path / "linked.txt"
    linked.write_bytes(b"old")
    os.link(linked, tmp_path / "other-name.txt")
    ino = linked.stat().st_ino
    host.call("ftp_local_write_text", {"path": str(linked), "content": "new"})
    assert linked.stat().st_ino == ino and (tmp_path / "other-name.txt").read_bytes() == b"new"

    # A folder that takes no new file: the save writes in place.
    locked = tmp_path / "locked"
    locked.mkdir()
    inside = locked / "f.txt"
    inside.write_bytes(b"old")
    ino = inside.stat().st_ino
    if subprocess.run(["chattr", "+i", str(locked)], capture_output=True).returncode == 0:
        try:
            host.call("ftp_local_write_text", {"path": str(inside), "content": "in place"})
            assert inside.read_bytes() == b"in place" and inside.stat().st_ino == ino
        finally:
            subprocess.run(["chattr", "-i", str(locked)], check=True)

    # Through a symbolic link the target is replaced and the link stays a link.
    os.symlink(f, tmp_path / "alias.txt")
    host.call("ftp_local_write_text", {"path": str(tmp_path / "alias.txt"), "content": "via link"})
    assert (tmp_path / "alias.txt").is_symlink() and f.read_bytes() == b"via link"


# ------------------------------------------------------------------ FTP, FTPS

def test_ftp_without_size_or_mdtm_and_the_limit_after_receipt(host, scripted_ftp):
    server = scripted_ftp("--no-size", "--no-mdtm")
    (server.root / "a.txt").write_bytes(b"\xef\xbb\xbfhi\r\n")
    (server.root / "big.txt").write_bytes(b"a" * (LIMIT + 1))
    (server.root / "bad.txt").write_bytes(b"\xff")
    host.call("ftp_connect", server.connect_args())
    got = host.call("ftp_read_text", {"connId": "c1", "path": "/a.txt"})
    assert got == {"content": "\ufeffhi\r\n", "mtime": None, "size": 7}
    assert host.error_of("ftp_read_text", {"connId": "c1", "path": "/big.txt"}) == \
        f"too_large: /big.txt is {LIMIT + 1} bytes"
    assert host.error_of("ftp_read_text", {"connId": "c1", "path": "/bad.txt"}) == \
        "not_text: /bad.txt is not a UTF-8 text file"
    # No time to compare: never refused.
    assert host.call("ftp_write_text", {"connId": "c1", "path": "/a.txt", "content": "x", "expectedMtime": 1}) == \
        {"mtime": None}
    assert (server.root / "a.txt").read_bytes() == b"x"
    assert host.error_of("ftp_read_text", {"connId": "nope", "path": "/a.txt"}) == "not connected: nope"


def test_ftp_server_that_lies_about_size_and_time(host, scripted_ftp):
    server = scripted_ftp("--lie")
    (server.root / "big.txt").write_bytes(b"a" * (3 * LIMIT))
    (server.root / "ok.txt").write_bytes(b"fine")
    host.call("ftp_connect", server.connect_args())
    # The read stops one byte past the limit (ABOR) and counts what came;
    # the session serves the next read.
    assert host.error_of("ftp_read_text", {"connId": "c1", "path": "/big.txt"}) == \
        f"too_large: /big.txt is {LIMIT + 1} bytes"
    assert host.call("ftp_read_text", {"connId": "c1", "path": "/ok.txt"}) == {"content": "fine", "mtime": None, "size": 4}
    assert host.call("ftp_write_text", {"connId": "c1", "path": "/ok.txt", "content": "x", "expectedMtime": 9}) == \
        {"mtime": None}


def test_ftp_saves_check_the_time_and_write_in_place(host, scripted_ftp):
    # This server refuses to rename onto an existing file: no save needs it.
    server = scripted_ftp("--no-rename-over")
    f = server.root / "doc.txt"
    f.write_bytes(b"first")
    os.utime(f, (1_700_000_000, 1_700_000_000))
    host.call("ftp_connect", server.connect_args())
    got = host.call("ftp_read_text", {"connId": "c1", "path": "/doc.txt"})
    assert got == {"content": "first", "mtime": 1_700_000_000, "size": 5}
    assert host.error_of("ftp_write_text", {"connId": "c1", "path": "/doc.txt", "content": "x",
                                            "expectedMtime": 1_699_999_999}) == CHANGED
    assert f.read_bytes() == b"first"
    ino = f.stat().st_ino
    saved = host.call("ftp_write_text", {"connId": "c1", "path": "/doc.txt", "content": "second",
                                         "expectedMtime": 1_700_000_000})
    assert saved == {"mtime": int(f.stat().st_mtime)} and f.read_bytes() == b"second" and f.stat().st_ino == ino
    assert sorted(p.name for p in server.root.iterdir()) == ["doc.txt"]
    again = host.call("ftp_write_text", {"connId": "c1", "path": "/doc.txt", "content": "third",
                                         "expectedMtime": saved["mtime"]})
    assert again["mtime"] is not None and f.read_bytes() == b"third"
    host.call("ftp_write_text", {"connId": "c1", "path": "/fresh.txt", "content": ""})
    assert (server.root / "fresh.txt").read_bytes() == b""


def test_ftps_proftpd_save_replaces_the_file(start_host, tmp_path, certs):
    server = Proftpd(tmp_path / "proftpd", certs)
    try:
        host = start_host(env={"SSL_CERT_FILE": str(certs.ca)})
        f = server.put("t.txt", b"old")
        host.call("ftp_connect", server.connect_args())
        path = "/t.txt"
        got = host.call("ftp_read_text", {"connId": "p1", "path": path})
        assert got["content"] == "old" and got["mtime"] == int(f.stat().st_mtime)
        saved = host.call("ftp_write_text", {"connId": "p1", "path": path, "content": "new",
                                             "expectedMtime": got["mtime"]})
        assert f.read_bytes() == b"new" and saved["mtime"] == int(f.stat().st_mtime)
        assert sorted(p.name for p in f.parent.iterdir() if "zolvet" in p.name) == []
    finally:
        server.stop()


# ------------------------------------------------------------------------ SFTP

def connect_sftp(host, sshd):
    call = host.send("ftp_connect", sshd.connect_args())
    accept_next_prompt(host, sshd)
    assert "ok" in host.answer(call)


def test_sftp_read_limit_and_saves(host, sshd):
    connect_sftp(host, sshd)
    exact = sshd.put("exact.txt", b"b" * LIMIT)
    over = sshd.put("over.txt", b"b" * (LIMIT + 1))
    assert host.call("ftp_read_text", {"connId": "s1", "path": str(exact)})["size"] == LIMIT
    assert host.error_of("ftp_read_text", {"connId": "s1", "path": str(over)}) == \
        f"too_large: {over} is {LIMIT + 1} bytes"
    assert host.error_of("ftp_read_text", {"connId": "s1", "path": str(sshd.root / "none")}).startswith(
        f"stat {sshd.root / 'none'} failed: ")

    f = sshd.put("conf.txt", b"a=1\n")
    f.chmod(0o600)
    ino = f.stat().st_ino
    got = host.call("ftp_read_text", {"connId": "s1", "path": str(f)})
    assert got == {"content": "a=1\n", "mtime": int(f.stat().st_mtime), "size": 4}
    assert host.error_of("ftp_write_text", {"connId": "s1", "path": str(f), "content": "x",
                                            "expectedMtime": got["mtime"] + 1}) == CHANGED
    assert f.read_bytes() == b"a=1\n"
    # Written in place: the file keeps its inode, bits and owner.
    saved = host.call("ftp_write_text", {"connId": "s1", "path": str(f), "content": "a=2\n",
                                         "expectedMtime": got["mtime"]})
    st = f.stat()
    assert f.read_bytes() == b"a=2\n" and saved == {"mtime": int(st.st_mtime)}
    assert st.st_ino == ino and stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == sshd.uid
    assert [p.name for p in sshd.root.iterdir() if "zolvet" in p.name] == []

    # The user may write the file but create nothing in its folder: in place.
    shut = sshd.root / "shut"
    shut.mkdir()
    kept = sshd.put("shut/k.txt", b"old")
    os.chown(shut, 0, 0)
    ino = kept.stat().st_ino
    host.call("ftp_write_text", {"connId": "s1", "path": str(kept), "content": "in place"})
    assert kept.read_bytes() == b"in place" and kept.stat().st_ino == ino
    assert sorted(os.listdir(shut)) == ["k.txt"]

    new = sshd.root / "new.txt"
    host.call("ftp_write_text", {"connId": "s1", "path": str(new), "content": "", "expectedMtime": None})
    assert new.read_bytes() == b"" and stat.S_IMODE(new.stat().st_mode) == 0o644


@pytest.mark.parametrize("peer", ["sshd", "proftpd"])
def test_remote_saves_keep_links_and_hard_links(start_host, tmp_path, certs, request, peer):
    """A save through a link writes the file it names, and every hard link
    of the file sees the new text: no temporary and no rename."""
    server = request.getfixturevalue("sshd") if peer == "sshd" else Proftpd(tmp_path / "proftpd", certs)
    try:
        host = start_host(env={"SSL_CERT_FILE": str(certs.ca)})
        real = server.put("real.txt", b"old")
        link = server.root / "link.txt"
        link.symlink_to("real.txt")
        os.link(real, server.root / "other-name.txt")
        if peer == "sshd":
            connect_sftp(host, server)
            conn, shown = "s1", str(link)
        else:
            host.call("ftp_connect", server.connect_args())
            conn, shown = "p1", "/link.txt"
        host.call("ftp_write_text", {"connId": conn, "path": shown, "content": "new"})
        assert link.is_symlink() and os.readlink(link) == "real.txt"
        assert real.read_bytes() == b"new" and (server.root / "other-name.txt").read_bytes() == b"new"
        assert real.stat().st_nlink == 2
        assert sorted(p.name for p in server.root.iterdir()) == ["link.txt", "other-name.txt", "real.txt"]
    finally:
        if peer == "proftpd":
            server.stop()
