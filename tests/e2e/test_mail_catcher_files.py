"""The raw source of caught mail, and saving it or an attachment to a file."""
from email.message import EmailMessage
from email.policy import SMTP

from mail_fixtures import catcher  # noqa: F401

EIGHT_BIT = b"Subject: latin\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nGr\xfc\xdfe \xff end\r\n"


def with_attachment():
    msg = EmailMessage(policy=SMTP)
    msg["Subject"] = "report"
    msg.set_content("see attached")
    msg.add_attachment(bytes(range(256)) * 4, maintype="application", subtype="octet-stream", filename="blob.bin")
    return msg.as_bytes()


def test_raw_source_repairs_bytes_that_are_not_utf8_while_save_keeps_them(host, catcher, tmp_path):
    message_id = catcher.send(EIGHT_BIT)
    assert host.call("mail_catcher_raw", {"id": message_id}).encode() == \
        EIGHT_BIT.replace(b"\xfc\xdf", "\ufffd\ufffd".encode()).replace(b"\xff", "\ufffd".encode())
    target = tmp_path / "out" / "message.eml"
    target.parent.mkdir()
    target.write_bytes(b"x" * 10_000)  # a longer old file leaves no tail
    assert host.call("mail_catcher_save_raw", {"id": message_id, "path": str(target)}) is None
    assert target.read_bytes() == EIGHT_BIT
    # Neither reading nor saving marks the message read.
    assert catcher.list()["items"][0]["read"] is False


def test_saving_an_attachment_writes_its_decoded_bytes(host, catcher, tmp_path):
    message_id = catcher.send(with_attachment())
    target = tmp_path / "blob.bin"
    assert host.call("mail_catcher_save_attachment", {"id": message_id, "index": 0, "path": str(target)}) is None
    assert target.read_bytes() == bytes(range(256)) * 4
    missing = tmp_path / "missing.bin"
    assert host.error_of("mail_catcher_save_attachment", {"id": message_id, "index": 1, "path": str(missing)}) == \
        f"attachment 1 not found on message {message_id}"
    assert not missing.exists()


def test_unknown_ids_fail_without_creating_files(host, tmp_path):
    target = tmp_path / "never.eml"
    assert host.error_of("mail_catcher_raw", {"id": 7}) == "message 7 not found"
    assert host.error_of("mail_catcher_raw", {"id": -3}) == "message -3 not found"
    assert host.error_of("mail_catcher_save_raw", {"id": 7, "path": str(target)}) == "message 7 not found"
    assert host.error_of("mail_catcher_save_attachment", {"id": 7, "index": 0, "path": str(target)}) == \
        "message 7 not found"
    assert not target.exists()


def test_the_path_guard_refuses_before_the_message_is_looked_up(host, tmp_path):
    own = host.data_dir
    own.mkdir(parents=True, exist_ok=True)
    cases = [
        (str(tmp_path / ".." / "x.eml"), 'path must not contain ".."'),
        ("bare.eml", "bare.eml has no parent folder"),
        ("/", "/ does not name a file"),
        (str(tmp_path / "nope" / "x.eml"), f"cannot resolve {tmp_path / 'nope'}: No such file or directory"),
        (str(own / "x.eml"), "app_owned: Zolvet's own data files cannot be opened or edited from here"),
    ]
    for path, expected in cases:
        for cmd, args in [("mail_catcher_save_raw", {}), ("mail_catcher_save_attachment", {"index": 0})]:
            assert host.error_of(cmd, {"id": 999, "path": path, **args}) == expected, (cmd, path)
    assert host.error_of("mail_catcher_save_raw", {"id": 1, "path": 5}).startswith("invalid args `path`")
    assert host.error_of("mail_catcher_save_attachment", {"id": 1, "index": -1, "path": "/tmp/x"}).startswith(
        "invalid args `index`")


def test_an_unwritable_target_names_the_guarded_path(host, catcher, tmp_path):
    message_id = catcher.send(EIGHT_BIT)
    folder = tmp_path / "dir.eml"
    folder.mkdir()
    assert host.error_of("mail_catcher_save_raw", {"id": message_id, "path": str(folder)}) == \
        f"could not write {folder}: Is a directory"


def test_saving_onto_a_fifo_or_device_fails_at_once_and_the_catcher_serves(host, catcher, tmp_path):
    import os
    message_id = catcher.send(with_attachment())
    pipe = tmp_path / "pipe.eml"
    os.mkfifo(pipe)
    device = tmp_path / "null.eml"
    os.symlink("/dev/null", device)
    for target in [pipe, device]:
        for cmd, args in [("mail_catcher_save_raw", {}), ("mail_catcher_save_attachment", {"index": 0})]:
            err = host.error_of(cmd, {"id": message_id, "path": str(target), **args}, timeout=60)
            assert err == f"could not write {target.resolve()}: not a regular file", (cmd, target)
    assert pipe.exists() and device.is_symlink()
    assert host.call("mail_catcher_raw", {"id": message_id}).startswith("Subject: report")
