"""Archive export from the local pane through zolvet-host, read back with
Info-ZIP's unzip, Python's zipfile, GNU tar and gzip."""
import gzip
import os
import subprocess
import tarfile
import zipfile

import pytest


@pytest.fixture
def tree(tmp_path):
    """work/site with a file, a folder, a link to a folder, a link to a file and a FIFO."""
    work = tmp_path / "work"
    site = work / "site"
    (site / "img").mkdir(parents=True)
    (site / "index.html").write_bytes(b"<html>" * 1000)
    (site / "img" / "logo.png").write_bytes(os.urandom(5000))
    (work / "notes.txt").write_bytes(b"notes\n")
    os.symlink(work, site / "up")
    os.symlink(work / "notes.txt", site / "notes-link")
    os.mkfifo(site / "pipe")
    out = tmp_path / "out"
    out.mkdir()
    return work, out


def test_zip_export_of_a_tree(host, tree):
    work, out = tree
    dest = out / "Report.ZIP"
    got = host.call("ftp_local_export", {"sources": [str(work / "site"), str(work / "notes.txt")], "dest": str(dest)})
    assert list(got) == ["files", "bytes"] and got == {"files": 3, "bytes": dest.stat().st_size}
    assert sorted(os.listdir(out)) == ["Report.ZIP"]
    assert subprocess.run(["unzip", "-tq", str(dest)], capture_output=True).returncode == 0
    with zipfile.ZipFile(dest) as z:
        infos = {i.filename: i for i in z.infolist()}
        assert sorted(infos) == ["notes.txt", "site/", "site/img/", "site/img/logo.png", "site/index.html"]
        for name, info in infos.items():
            assert info.date_time == (1980, 1, 1, 0, 0, 0) and info.create_system == 3
            if name.endswith("/"):
                assert info.compress_type == zipfile.ZIP_STORED and info.external_attr >> 16 == 0o40755
            else:
                assert info.compress_type == zipfile.ZIP_DEFLATED and info.external_attr >> 16 == 0o100644
        assert z.read("site/img/logo.png") == (work / "site" / "img" / "logo.png").read_bytes()


def test_tar_gz_export_without_times_in_the_gzip_header(host, tree):
    work, out = tree
    dest = out / "site.tgz"
    got = host.call("ftp_local_export", {"sources": [str(work / "site")], "dest": str(dest)})
    assert got == {"files": 2, "bytes": dest.stat().st_size}
    raw = dest.read_bytes()
    assert raw[:3] == b"\x1f\x8b\x08" and raw[3] & 0x08 == 0 and raw[4:8] == b"\0\0\0\0"
    with tarfile.open(dest) as t:
        names = sorted(m.name for m in t.getmembers())
        assert names == ["site", "site/img", "site/img/logo.png", "site/index.html"]
        assert t.extractfile("site/index.html").read() == b"<html>" * 1000
    assert subprocess.run(["tar", "-tzf", str(dest)], capture_output=True).returncode == 0


def test_tar_gz_names_outside_ascii_in_the_c_locale(start_host, tmp_path):
    """The host runs in the C locale: names outside ASCII still become UTF-8
    entry names (a byte that is no UTF-8 becomes U+FFFD), as in a ZIP."""
    host = start_host(env={"LC_ALL": "C", "LANG": ""})
    src = tmp_path / "src"
    src.mkdir()
    (src / "caf\u00e9.txt").write_bytes(b"cafe")
    with open(os.path.join(os.fsencode(src), b"x\xffy"), "wb") as f:
        f.write(b"ff")
    out = tmp_path / "out"
    out.mkdir()
    for dest in [out / "p.tgz", out / "p.zip"]:
        assert host.call("ftp_local_export", {"sources": [str(src)], "dest": str(dest)})["files"] == 2
    with tarfile.open(out / "p.tgz") as t:
        assert sorted(m.name for m in t.getmembers()) == ["src", "src/caf\u00e9.txt", "src/x\ufffdy"]
        assert t.extractfile("src/caf\u00e9.txt").read() == b"cafe"
    with zipfile.ZipFile(out / "p.zip") as z:
        assert sorted(z.namelist()) == ["src/", "src/caf\u00e9.txt", "src/x\ufffdy"]
    assert sorted(os.listdir(out)) == ["p.tgz", "p.zip"]


def test_export_into_an_exported_folder_leaves_the_archive_out(host, tree):
    work, _ = tree
    dest = work / "self.tar.gz"
    got = host.call("ftp_local_export", {"sources": [str(work)], "dest": str(dest)})
    with tarfile.open(dest) as t:
        names = [m.name for m in t.getmembers()]
    assert "work/self.tar.gz" not in names and "work/self.tar.gz.partial" not in names
    assert got["files"] == 3


def test_export_refusals(host, tree):
    work, out = tree
    (out / "taken.zip").write_bytes(b"keep")
    (out / "left.zip.partial").write_bytes(b"old leftover")
    src = [str(work / "notes.txt")]
    cases = [
        (src, str(out / "a.rar"), "unsupported_format: the archive name must end in .zip, .tar.gz or .tgz"),
        ([], str(out / "a.zip"), "nothing to export"),
        (src, str(out / "taken.zip"), f"dest_exists: {out / 'taken.zip'} already exists"),
        (src, "a.zip", "a.zip has no folder"),
        ([str(work / "none")], str(out / "a.zip"), None),
        (src, str(host.data_dir / "a.zip"), "app_owned: Zolvet's own data files cannot be opened or edited from here"),
        ([str(host.data_dir)], str(out / "a.zip"),
         "app_owned: Zolvet's own data files cannot be opened or edited from here"),
    ]
    for sources, dest, expected in cases:
        err = host.error_of("ftp_local_export", {"sources": sources, "dest": dest})
        if expected is None:
            assert err.startswith(f"cannot resolve {work / 'none'}: ")
        else:
            assert err == expected
    assert (out / "taken.zip").read_bytes() == b"keep"
    # A file of the user's named like a partial archive is the user's: it
    # stays, and nothing but the archive is added.
    host.call("ftp_local_export", {"sources": src, "dest": str(out / "left.zip")})
    assert sorted(os.listdir(out)) == ["left.zip", "left.zip.partial", "taken.zip"]
    assert (out / "left.zip.partial").read_bytes() == b"old leftover"
