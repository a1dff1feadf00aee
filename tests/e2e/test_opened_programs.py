"""Programs the host hands a file or folder to (the desktop's opener) take
nothing of ours: not the protocol's streams, not a listening socket, not an
ignored signal, not a thread that waits for them. The opener is a script
first on PATH that prints, reads its input and then stays."""
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

# Prints as a real opener does, reads a line as a confused one would, then
# stays (as sleep, so the test can look at what it holds) until killed.
OPENER = """#!/bin/sh
echo $$ >> "{pids}"
echo "Opening in existing browser session."
read line
exec sleep 1000
"""


@pytest.fixture
def opener(tmp_path):
    folder = tmp_path / "bin"
    folder.mkdir()
    pids = tmp_path / "opened.pids"
    script = folder / "xdg-open"
    script.write_text(OPENER.format(pids=pids))
    script.chmod(0o755)
    env = {"PATH": f"{folder}:{os.environ['PATH']}", "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"}
    yield env, pids
    for pid in opened_pids(pids):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def opened_pids(pids):
    return [int(p) for p in pids.read_text().split()] if pids.exists() else []


def wait_for(predicate, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def staying(pids, count):
    """Waits until `count` openers have started and stay (their script has
    reached sleep); answers their ids."""
    def ready():
        started = opened_pids(pids)
        if len(started) < count:
            return False
        try:
            return all(Path(f"/proc/{p}/comm").read_text().strip() == "sleep" for p in started)
        except FileNotFoundError:
            return False
    wait_for(ready, f"{count} openers staying")
    return opened_pids(pids)


def descriptors(pid):
    held = {}
    for n in Path(f"/proc/{pid}/fd").iterdir():
        try:
            held[int(n.name)] = os.readlink(n)
        except FileNotFoundError:
            pass  # closed meanwhile
    return held


def status_field(pid, name):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split(":", 1)[1].strip()
    raise KeyError(name)


def session(pid):
    stat = Path(f"/proc/{pid}/stat").read_text()
    return int(stat[stat.rfind(")") + 2:].split()[3])


@pytest.mark.parametrize("cmd,target", [
    ("ftp_local_open", "file"),
    ("ftp_local_reveal", "folder"),
    ("ftp_local_reveal", "file"),  # no file manager on the bus: its folder is opened
    ("reveal_in_explorer", "folder"),
])
def test_an_opened_program_takes_nothing_of_ours(start_host, opener, tmp_path, cmd, target):
    env, pids = opener
    folder = tmp_path / "files"
    folder.mkdir()
    note = folder / "note.txt"
    note.write_text("hello")
    path = str(note if target == "file" else folder)
    host = start_host(env=env)
    port = host.call("mail_catcher_start", {"port": 0})["port"]
    args = {"localId": "w", "rootPath": path} if cmd == "reveal_in_explorer" else {"path": path}
    # The launcher stays: the synchronous command answers after its short
    # wait, and what follows is served meanwhile.
    assert host.call(cmd, args, timeout=60) is None
    for _ in range(4):  # its words never reach our answers, its read never takes our input
        assert host.call("mail_catcher_status", timeout=60)["running"] is True
    [pid] = staying(pids, 1)

    ours = os.readlink(f"/proc/{host.proc.pid}/fd/2")
    expected = {0: "/dev/null", 1: ours, 2: ours}
    # sleep opens files of its own for moments (its libraries, the locale)
    # and closes them; a descriptor of ours would never go.
    seen, deadline = descriptors(pid), time.monotonic() + 10
    while seen != expected and time.monotonic() < deadline:
        time.sleep(0.01)
        seen = descriptors(pid)
    assert seen == expected
    assert status_field(pid, "SigIgn") == "0000000000000000"
    assert status_field(pid, "SigBlk") == "0000000000000000"
    assert session(pid) != session(host.proc.pid)

    # The host ends while the program stays: our output ends with us and the
    # mail catcher's port is free for the next start.
    assert host.close() == 0
    host._reader.join(60)
    assert not host._reader.is_alive(), "the opened program holds the host's output"
    assert Path(f"/proc/{pid}").exists()
    again = start_host(env=env)
    assert again.call("mail_catcher_start", {"port": port})["port"] == port


def test_openers_that_stay_hold_no_pool_thread(start_host, opener, tmp_path):
    """More staying openers than the blocking pool has threads: a terminal
    (created on that pool) still opens at once."""
    env, pids = opener
    host = start_host(env=env)
    files = []
    for i in range(70):
        files.append(tmp_path / f"viewer-{i}.txt")
        files[-1].write_text("x")
    calls = [host.send("ftp_local_open", {"path": str(f)}) for f in files]
    assert all(host.answer(c, timeout=60).get("ok", "err") is None for c in calls)
    staying(pids, 70)
    tid = host.call("terminal_create", {"shell": "sh"}, timeout=60)["id"]
    host.call("terminal_kill", {"id": tid})


def test_the_folder_launcher_is_collected_when_it_ends(start_host, opener, tmp_path):
    """A launcher that outlives reveal_in_explorer's wait is still collected
    when it ends: it never stays the host's zombie."""
    env, pids = opener
    host = start_host(env=env)
    assert host.call("reveal_in_explorer", {"localId": "w", "rootPath": str(tmp_path)}, timeout=60) is None
    [pid] = staying(pids, 1)
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not Path(f"/proc/{pid}").exists(), "the ended launcher collected")



# Records what it was given, then fails as it does with no X server to
# start a bus for.
BUS_LAUNCHER = """#!/bin/sh
grep -E '^Sig(Blk|Ign):' /proc/$$/status > "{seen}"
exit 1
"""


def file_manager_on(address):
    """A stand-in file manager on the bus at `address`; answers its mock."""
    import dbus
    env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": address}
    mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "org.freedesktop.FileManager1",
                             "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bus = dbus.bus.BusConnection(address)
    wait_for(lambda: bus.name_has_owner("org.freedesktop.FileManager1") or mock.poll() is not None,
             "the file manager mock up")
    assert mock.poll() is None, "the file manager mock ended"
    manager = bus.get_object("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1")
    manager.AddMethod("org.freedesktop.FileManager1", "ShowItems", "ass", "", "",
                      dbus_interface="org.freedesktop.DBus.Mock")
    return mock, manager


@pytest.mark.parametrize("bus", ["none", "in the runtime folder"])
def test_showing_a_file_asks_only_a_bus_the_session_announced(start_host, opener, tmp_path, bus):
    """With no session bus in the environment or the runtime folder, none is
    started on our behalf (GLib's dbus-launch: a daemon that would outlive us
    with our blocked and ignored signals) and the file's folder is opened;
    the bus in the runtime folder is asked to show the file."""
    env, pids = opener
    seen = tmp_path / "bus-launcher-ran"
    launcher = tmp_path / "bin" / "dbus-launch"
    launcher.write_text(BUS_LAUNCHER.format(seen=seen))
    launcher.chmod(0o755)
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    started = []
    try:
        if bus != "none":
            daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address",
                                       f"--address=unix:path={runtime / 'bus'}"], stdout=subprocess.PIPE, text=True)
            started.append(daemon)
            mock, manager = file_manager_on(daemon.stdout.readline().strip())
            started.append(mock)
        env = dict(env, DBUS_SESSION_BUS_ADDRESS=None, XDG_RUNTIME_DIR=str(runtime), DISPLAY=":7391")
        folder = tmp_path / "files"
        folder.mkdir()
        note = folder / "note.txt"
        note.write_text("hello")
        host = start_host(env=env)
        assert host.call("ftp_local_reveal", {"path": str(note)}, timeout=60) is None
        if bus == "none":
            staying(pids, 1)
        else:
            calls = manager.GetCalls(dbus_interface="org.freedesktop.DBus.Mock")
            assert [(str(c[1]), [str(u) for u in c[2][0]]) for c in calls] == [("ShowItems", [note.as_uri()])]
            assert opened_pids(pids) == []
        assert not seen.exists(), "a bus launcher ran with " + seen.read_text()
    finally:
        for proc in reversed(started):
            proc.terminate()
            proc.wait(timeout=30)
