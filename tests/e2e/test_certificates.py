"""Client-certificate files kept as copies in the account's certs folder."""
import os
import stat

import pytest


def certs_folder(host):
    return host.data_dir / "users" / "_local" / "certs"


@pytest.fixture
def picked(tmp_path):
    """Writes a file the user picked outside the program's folders."""
    folder = tmp_path / "picked"
    folder.mkdir()

    def write(name, data=b"-----BEGIN CERTIFICATE-----\n"):
        path = folder / name
        path.write_bytes(data)
        return str(path)
    return write


def save(host, source, cert_id="abc", file_type="cert"):
    return host.call("save_certificate_file", {"sourcePath": source, "certId": cert_id, "fileType": file_type})


def save_error(host, source, cert_id="abc", file_type="cert"):
    return host.error_of("save_certificate_file", {"sourcePath": source, "certId": cert_id, "fileType": file_type})


def test_save_copies_the_file_under_its_id_type_and_extension(host, picked):
    source = picked("c.PEM", b"first")
    answer = save(host, source)
    assert answer == str(certs_folder(host) / "abc_cert.PEM")
    assert (certs_folder(host) / "abc_cert.PEM").read_bytes() == b"first"

    for name, stored in [("noext", "abc_key.bin"), ("k.abcdefghijk", "abc_key.bin"), ("k.p-m", "abc_key.bin"),
                         ("k.abcdefghij", "abc_key.abcdefghij")]:
        assert save(host, picked(name), file_type="key") == str(certs_folder(host) / stored)

    # A second save of the same name replaces the copy.
    save(host, picked("d.PEM", b"second"))
    assert (certs_folder(host) / "abc_cert.PEM").read_bytes() == b"second"


def test_copies_and_their_folder_are_the_owners_alone(host, picked):
    key = picked("k.pem", b"-----BEGIN PRIVATE KEY-----\n")
    os.chmod(key, 0o644)
    save(host, key, file_type="key")
    assert stat.S_IMODE(certs_folder(host).stat().st_mode) == 0o700
    assert stat.S_IMODE((certs_folder(host) / "abc_key.pem").stat().st_mode) == 0o600
    # Replacing the copy from a more open file keeps it private.
    os.chmod(key, 0o666)
    save(host, key, file_type="key")
    assert stat.S_IMODE((certs_folder(host) / "abc_key.pem").stat().st_mode) == 0o600


def test_save_refusals_leave_the_certs_folder_created(host, picked):
    source = picked("c.pem")
    cases = [
        ("abc", "CERT", "invalid certificate file type: CERT"),
        ("abc", "pem", "invalid certificate file type: pem"),
        ("", "cert", "invalid certificate id"),
        ("a" * 81, "cert", "invalid certificate id"),
        ("a.b", "cert", "invalid certificate id"),
        ("a/b", "cert", "invalid certificate id"),
    ]
    for cert_id, file_type, error in cases:
        assert save_error(host, source, cert_id, file_type) == error
    assert certs_folder(host).is_dir() and list(certs_folder(host).iterdir()) == []
    assert save(host, source, "a" * 80) == str(certs_folder(host) / ("a" * 80 + "_cert.pem"))


def test_save_refuses_missing_sources_and_the_programs_own_files(host, picked, tmp_path):
    missing = str(tmp_path / "picked" / ".." / "gone.pem")
    assert save_error(host, missing) == f"cannot resolve {missing}: No such file or directory"

    app_owned = "app_owned: Zolvet's own data files cannot be opened or edited from here"
    for folder in [host.home / "data" / "com.zolvet.app", host.home / "config" / "com.zolvet.app",
                   host.home / "cache" / "com.zolvet.app"]:
        folder.mkdir(parents=True, exist_ok=True)
        inside = folder / "inside.pem"
        inside.write_bytes(b"x")
        assert save_error(host, str(inside)) == app_owned
    # The copies themselves are own files too.
    stored = save(host, picked("c.pem"))
    assert save_error(host, stored, "other") == app_owned


def test_delete_removes_every_copy_of_the_id_only(host, picked):
    assert host.error_of("delete_certificate_file", {"certId": "abc"}) == \
        "Failed to read certs directory: No such file or directory"
    assert not certs_folder(host).exists()
    assert host.error_of("delete_certificate_file", {"certId": "a.b"}) == "invalid certificate id"

    save(host, picked("c.pem"), "abc", "cert")
    save(host, picked("k.key"), "abc", "key")
    save(host, picked("ca.crt"), "abc", "ca")
    save(host, picked("c.pem"), "abcd", "cert")
    save(host, picked("c.pem"), "ABC", "cert")
    assert host.call("delete_certificate_file", {"certId": "abc"}) is None
    assert sorted(p.name for p in certs_folder(host).iterdir()) == ["ABC_cert.pem", "abcd_cert.pem"]
    assert host.call("delete_certificate_file", {"certId": "nothing"}) is None


def test_a_link_where_the_certs_folder_belongs_is_refused(host, picked, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    certs_folder(host).parent.mkdir(parents=True, exist_ok=True)
    os.symlink(outside, certs_folder(host))
    assert save_error(host, picked("k.pem"), file_type="key") == \
        "Failed to create certs directory: Too many levels of symbolic links"
    assert list(outside.iterdir()) == []


def test_a_copy_is_bounded_like_every_read_of_a_tls_file(host, picked, tmp_path):
    limit = 8 * 1024 * 1024
    assert save(host, picked("exact.pem", b"c" * limit)) == str(certs_folder(host) / "abc_cert.pem")
    assert save_error(host, picked("huge.pem", b"c" * (limit + 1))) == \
        "Failed to copy certificate file: file is too large"
    # The copy before stays whole; nothing half copied is left.
    assert (certs_folder(host) / "abc_cert.pem").stat().st_size == limit
    assert sorted(p.name for p in certs_folder(host).iterdir()) == ["abc_cert.pem"]
    os.mkfifo(tmp_path / "picked" / "pipe.pem")
    assert save_error(host, str(tmp_path / "picked" / "pipe.pem")) == \
        "Failed to copy certificate file: not a regular file"
