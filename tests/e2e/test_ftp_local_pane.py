"""The file manager's local pane through zolvet-host: listing, folder
creation inside a chosen folder, opening and revealing files. The desktop's
opener is replaced by a recording script on PATH (no desktop runs here)."""
import os
import shutil
import socket
import threading
import time

import pytest


@pytest.fixture
def opener(tmp_path):
    folder = tmp_path / "bin"
    folder.mkdir()
    log = tmp_path / "opened.log"
    script = folder / "xdg-open"
    script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{log}"\n')
    script.chmod(0o755)
    return folder, log


@pytest.fixture
def pane_host(start_host, opener, tmp_path):
    folder, log = opener
    env = {"PATH": f"{folder}:{os.environ['PATH']}", "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"}
    env.pop("DISPLAY", None)
    return start_host(env=env), log


def opened(log, count):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if log.exists() and len(log.read_text().splitlines()) >= count:
            return log.read_text().splitlines()
        time.sleep(0.02)
    raise TimeoutError(log.read_text() if log.exists() else "nothing opened")


def test_listing_links_hidden_files_order_and_old_times(host, tmp_path):
    d = tmp_path / "pane"
    d.mkdir()
    (d / "b.txt").write_bytes(b"bb")
    (d / "A").mkdir()
    (d / "a.txt").write_bytes(b"a")
    (d / ".hidden").write_bytes(b"h")
    os.symlink(d / "A", d / "to-folder")
    os.symlink(d / "gone", d / "dangling")
    old = d / "old.txt"
    old.write_bytes(b"o")
    os.utime(old, (-100, -100))
    listing = host.call("ftp_local_list", {"path": f"  {d}  "})
    assert listing["path"] == str(d)
    entries = {e["name"]: e for e in listing["entries"]}
    assert [e["name"] for e in listing["entries"]] == ["A", "to-folder", ".hidden", "a.txt", "b.txt", "dangling",
                                                      "old.txt"]
    assert entries["to-folder"]["isSymlink"] and entries["to-folder"]["isDir"]
    assert entries["dangling"]["isSymlink"] and not entries["dangling"]["isDir"]
    assert entries["dangling"]["size"] == len(str(d / "gone"))
    assert entries["old.txt"]["mtime"] is None
    assert entries["b.txt"]["size"] == 2 and entries["b.txt"]["mtime"] == int(os.stat(d / "b.txt").st_mtime)
    assert entries["b.txt"]["path"] == str(d / "b.txt")
    assert all(e["permissions"] is None for e in listing["entries"])
    assert list(entries["a.txt"]) == list(listing["entries"][0])

    for blank in [None, "", "   "]:
        args = {} if blank is None else {"path": blank}
        assert host.call("ftp_local_list", args)["path"] == str(tmp_path.resolve())
    assert host.error_of("ftp_local_list", {"path": f" {d}/missing "}) == \
        f"cannot list {d}/missing: No such file or directory"


def test_folder_creation_stays_inside_the_chosen_folder(host, tmp_path):
    root = tmp_path / "dl"
    root.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, root / "escape")
    cases = [
        (f"{root}/tree/../x", str(root), 'folder path must not contain ".."'),
        (f"{root}/x", "   ", "a folder download needs the selected local folder"),
        (f"{root}/x", f"{tmp_path}/nope", f"cannot resolve the local folder {tmp_path}/nope: No such file or directory"),
        (f"{outside}/x", str(root), f"{outside}/x is outside the selected local folder"),
        (f"{root}/escape/x/y", str(root), f"{root}/escape/x/y is outside the selected local folder"),
        ("relative/x", str(root), "relative/x has no existing parent"),
    ]
    for path, r, expected in cases:
        assert host.error_of("ftp_local_mkdir", {"path": path, "root": r}) == expected, path
    assert list(outside.iterdir()) == []
    for _ in range(2):
        assert host.call("ftp_local_mkdir", {"path": f"{root}/a/b/c", "root": str(root)}) is None
    assert (root / "a" / "b" / "c").is_dir()
    assert host.call("ftp_local_mkdir", {"path": str(root), "root": str(root)}) is None


def test_open_and_reveal(pane_host, tmp_path):
    host, log = pane_host
    files = tmp_path / "files"
    files.mkdir()
    note = files / "note.txt"
    note.write_text("hello")
    assert host.call("ftp_local_open", {"path": str(note)}) is None
    assert opened(log, 1) == [str(note)]

    # Programs are shown, never started: by execute bit, "#!" or ELF magic,
    # and by a runnable extension.
    runnable = []
    script = files / "run-me"
    script.write_text("echo hi\n")
    script.chmod(0o744)
    runnable.append(script)
    shebang = files / "tool.txt"
    shebang.write_text("#!/bin/sh\necho hi\n")
    runnable.append(shebang)
    elf = files / "binary.dat"
    shutil.copyfile("/bin/true", elf)
    os.chmod(elf, 0o644)
    runnable.append(elf)
    for i, path in enumerate(runnable, start=2):
        assert host.call("ftp_local_open", {"path": str(path)}) is None
        assert opened(log, i)[-1] == str(files)

    assert host.error_of("ftp_local_open", {"path": str(files)}) == f"{files} is not a file"
    assert host.error_of("ftp_local_open", {"path": str(files / "none")}).startswith(f"cannot resolve {files}/none: ")
    own = host.data_dir
    own.mkdir(parents=True, exist_ok=True)
    (own / "secret.txt").write_text("x")
    assert host.error_of("ftp_local_open", {"path": str(own / "secret.txt")}) == \
        "app_owned: Zolvet's own data files cannot be opened or edited from here"

    assert host.call("ftp_local_reveal", {"path": str(files)}) is None
    assert opened(log, 5)[-1] == str(files)
    assert host.call("ftp_local_reveal", {"path": str(note)}) is None
    assert opened(log, 6)[-1] == str(files)
    assert host.error_of("ftp_local_reveal", {"path": str(files / "none")}) == \
        f"cannot resolve {files}/none: No such file or directory"
    # The own folders can be revealed.
    assert host.call("ftp_local_reveal", {"path": str(own)}) is None


def test_a_silent_session_bus_delays_a_reveal_only_briefly(start_host, opener, tmp_path):
    """A session bus that accepts and never answers: the file manager is
    given up after a few seconds and the file's folder opened, and calls
    meanwhile are served (the wait holds no thread)."""
    folder, log = opener
    bus = tmp_path / "bus.sock"
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(bus))
    listener.listen(16)
    held = []
    threading.Thread(target=lambda: [held.append(listener.accept()[0]) for _ in range(16)], daemon=True).start()
    host = start_host(env={"PATH": f"{folder}:{os.environ['PATH']}", "DBUS_SESSION_BUS_ADDRESS": f"unix:path={bus}"})
    files = tmp_path / "files"
    files.mkdir()
    note = files / "note.txt"
    note.write_text("x")
    reveals = [host.send("ftp_local_reveal", {"path": str(note)}) for _ in range(3)]
    assert host.call("ftp_local_list", {"path": str(files)}, timeout=60)["path"] == str(files)
    for call in reveals:
        assert host.answer(call, timeout=60) == {"id": call, "ok": None}
    assert opened(log, 3) == [str(files)] * 3
    for c in held:
        c.close()
    listener.close()
