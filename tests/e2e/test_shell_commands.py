"""Window, notification, badge and sign-in commands, and the shell's events,
through zolvet-host (the desktop shell's effects arrive as host:* events)."""
import base64
import os
import stat
import time
from pathlib import Path

import pytest

from conftest import HostError

REPO = Path(__file__).resolve().parents[2]
PNG = (REPO / "src" / "app" / "tray_icon.png").read_bytes()
# A 2 x 2 32-bit icon file, the other picture form a badge accepts.
ICO_2X2 = ("AAABAAEAAgIAAAEAIABAAAAAFgAAACgAAAACAAAABAAAAAEAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAP//AAD//wAA//8AAP//"
           "AAAAAAAAAAA=")
NOT_ENTERED = "No folder path was given for workspace {} \u2014 the caller must resolve it"


def window_events(host, action=None):
    return [e["payload"] for e in host.events("host:window") if action is None or e["payload"]["action"] == action]


def settle(host):
    """Round trip through the host: every event of earlier lines is out."""
    host.call("set_close_to_tray", {"enabled": True})


def fake_opener(tmp_path, body):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    opener = bin_dir / "xdg-open"
    opener.write_text("#!/bin/sh\n" + body)
    opener.chmod(opener.stat().st_mode | stat.S_IEXEC)
    return {"PATH": f"{bin_dir}:{os.environ['PATH']}"}


# --- reveal_in_explorer -------------------------------------------------------

def test_reveal_refuses_missing_or_blank_paths(host, tmp_path):
    afile = tmp_path / "plain.txt"
    afile.write_text("x")
    assert host.error_of("reveal_in_explorer", {"localId": "w1"}) == NOT_ENTERED.format("w1")
    assert host.error_of("reveal_in_explorer", {"localId": "w2", "rootPath": " \t\u3000\u00a0"}) == NOT_ENTERED.format("w2")
    assert host.error_of("reveal_in_explorer", {"localId": "w", "rootPath": f"  {afile}\n"}) == \
        f"Workspace folder not found: {afile}"
    assert host.error_of("reveal_in_explorer", {"localId": "w", "rootPath": str(tmp_path / "nope")}) == \
        f"Workspace folder not found: {tmp_path / 'nope'}"
    assert host.error_of("reveal_in_explorer", {"rootPath": str(tmp_path)}).startswith("invalid args `localId`")


def test_reveal_hands_the_folder_to_the_launcher_as_one_argument(start_host, tmp_path):
    record = tmp_path / "argv.txt"
    env = fake_opener(tmp_path, f'for a in "$@"; do printf "%s\\n" "$a"; done > "{record}"\necho noise\n')
    folder = tmp_path / "my work $(touch pwned) ; echo"
    folder.mkdir()
    host = start_host(env=env)
    assert host.call("reveal_in_explorer", {"localId": "w", "rootPath": f"\u2003{folder} "}) is None
    assert record.read_text() == f"{folder}\n"
    assert not (tmp_path / "pwned").exists()
    # The launcher's own output never reaches the protocol stream.
    assert host.call("launch_at_login_status") is False
    # The launcher's own output never reaches the protocol stream.


def test_reveal_reports_launcher_failures(start_host, tmp_path):
    host = start_host(env=fake_opener(tmp_path, "exit 3\n"))
    assert host.error_of("reveal_in_explorer", {"localId": "w", "rootPath": str(tmp_path)}) == \
        "Failed to open folder: xdg-open exited with status 3"
    host.close()  # one process per data folder
    host = start_host(env={"PATH": str(tmp_path / "empty")})
    assert host.error_of("reveal_in_explorer", {"localId": "w", "rootPath": str(tmp_path)}) == \
        "Failed to open folder: xdg-open: No such file or directory"


# --- close to tray, windows, tray ---------------------------------------------

@pytest.mark.parametrize("label,hidden", [
    ("main", True), ("preview-12", False), ("preview-", True), ("preview-1a", True), ("Preview-1", True),
])
def test_close_request_hides_unless_preview(host, label, hidden):
    host.shell("close-requested", window=label)
    settle(host)
    assert window_events(host, "hide") == ([{"label": label, "action": "hide"}] if hidden else [])


def test_close_after_tray_switched_off_is_not_prevented(host):
    assert host.call("set_close_to_tray", {"enabled": False}) is None
    host.shell("close-requested", window="main")
    assert host.error_of("set_close_to_tray", {"enabled": "no"}) == \
        "invalid args `enabled` for command `set_close_to_tray`: invalid type: string \"no\", expected a boolean"
    assert window_events(host, "hide") == []


def test_setup_shows_main_unless_started_at_sign_in(start_host, tmp_path):
    cases = [((), True), (("--autostart",), False), (("--Autostart",), True), (("--autostart=1",), True),
             (("zolvet://share/x", "--autostart"), False)]
    for args, shown in cases:
        host = start_host(args=args, home=tmp_path)
        tray = host.wait_event("host:tray")["payload"]
        assert tray == {"id": "main-tray", "tooltip": "Zolvet",
                        "menu": [{"id": "show", "label": "Show Zolvet"}, {"id": "quit", "label": "Quit"}]}
        assert window_events(host) == ([{"label": "main", "action": "show"}] if shown else []), args
        host.close()


def test_tray_menu_and_icon(host):
    host.shell("tray-icon", kind="click", button="left")
    host.shell("tray-icon", kind="double-click", button="right")
    host.shell("tray-icon", kind="enter")
    settle(host)
    assert window_events(host, "focus") == []
    host.shell("tray-icon", kind="double-click", button="left")
    host.shell("tray-menu", id="show")
    host.shell("tray-menu", id="other")
    settle(host)
    assert len(window_events(host, "focus")) == 2
    # "quit" ends the host with status 0 even though close-to-tray is on.
    host.shell("tray-menu", id="quit")
    assert host.proc.wait(10) == 0


def test_second_start_brings_main_forward(host):
    host.shell("second-start", args=["/usr/bin/Zolvet", "--autostart"])
    settle(host)
    assert window_events(host, "focus") == [{"label": "main", "action": "focus"}]


# --- notifications and icons ----------------------------------------------------

def test_save_notification_icon_names_and_contents(host):
    folder = host.home / "cache" / "com.zolvet.app" / "notif-icons"
    data = base64.b64encode(PNG).decode()
    for key, name in [("user:42/\u00e9", "user42.png"), ("!!!", "avatar.png"), ("a" * 100, "a" * 64 + ".png"),
                      ("ok-_Z9", "ok-_Z9.png")]:
        assert host.call("save_notification_icon", {"key": key, "base64Png": data}) == str(folder / name)
        assert (folder / name).read_bytes() == PNG
    # Any bytes are kept, and a later save under the same key replaces the file.
    assert host.call("save_notification_icon", {"key": "!!!", "base64Png": "aGk="}) == str(folder / "avatar.png")
    assert (folder / "avatar.png").read_bytes() == b"hi"


@pytest.mark.parametrize("text,reason", [
    ("abc", "Invalid input length."),
    ("aGk", "Invalid input length."),
    ("aGk=\n", "Invalid symbol 10, offset 4."),
    ("a-k=", "Invalid symbol 45, offset 1."),
    ("aGl=", "Invalid last symbol 108, offset 2."),
    ("aG==aGk=", "Invalid symbol 97, offset 4."),
    ("a===", "Invalid padding"),
])
def test_save_notification_icon_refuses_bad_base64(host, text, reason):
    assert host.error_of("save_notification_icon", {"key": "k", "base64Png": text}) == "decode failed: " + reason
    assert not (host.home / "cache" / "com.zolvet.app" / "notif-icons" / "k.png").exists()


def test_save_notification_icon_reports_folder_and_write_failures(host):
    cache = host.home / "cache" / "com.zolvet.app"
    cache.mkdir(parents=True)
    (cache / "notif-icons").write_text("in the way")
    assert host.error_of("save_notification_icon", {"key": "k", "base64Png": "aGk="}).startswith("mkdir failed: ")
    (cache / "notif-icons").unlink()
    (cache / "notif-icons" / "k.png").mkdir(parents=True)
    assert host.error_of("save_notification_icon", {"key": "k", "base64Png": "aGk="}).startswith("write failed: ")


def test_notification_activation_emits_its_own_channel(host):
    assert host.call("show_chat_notification", {"title": "Ann", "body": "<b>hi</b> & bye",
                                                "icon": "/nowhere/a.png", "channelId": {"room": 1}}) is None
    assert host.call("show_chat_notification", {"title": "Bob", "body": "two", "channelId": "c-2"}) is None
    assert host.call("show_chat_notification", {"title": "Cy", "body": "three"}) is None
    shown = [e["payload"] for e in host.events("host:notification")]
    assert [(n["title"], n["body"], n["icon"]) for n in shown] == [
        ("Ann", "<b>hi</b> & bye", "/nowhere/a.png"), ("Bob", "two", None), ("Cy", "three", None)]
    for n, expected in [(shown[0], {"room": 1}), (shown[2], None), (shown[1], "c-2"), (shown[0], {"room": 1})]:
        host.shell("notification-activated", id=n["id"])
        assert host.wait_event("chat-notification-clicked", timeout=10)["payload"] == expected
    assert len(window_events(host, "focus")) == 4
    assert host.error_of("show_chat_notification", {"title": "x"}) == \
        "invalid args `body` for command `show_chat_notification`: command show_chat_notification missing required key body"


# --- badge, print, styling -----------------------------------------------------

def test_taskbar_badge(host):
    png = base64.b64encode(PNG).decode()
    assert host.call("set_taskbar_badge", {"count": 0}) is None
    assert host.call("set_taskbar_badge", {"count": 0, "iconPngBase64": "!!"}) is None
    assert host.call("set_taskbar_badge", {"count": 3, "iconPngBase64": png}) is None
    assert host.call("set_taskbar_badge", {"count": 4294967295, "iconPngBase64": png}) is None
    assert host.call("set_taskbar_badge", {"count": 1, "iconPngBase64": ICO_2X2}) is None
    assert window_events(host)[-1] == {"label": "main", "action": "badge", "count": 1, "width": 2, "height": 2}
    assert window_events(host)[-5:-1] == [
        {"label": "main", "action": "clear-badge"}, {"label": "main", "action": "clear-badge"},
        {"label": "main", "action": "badge", "count": 3, "width": 32, "height": 32},
        {"label": "main", "action": "badge", "count": 4294967295, "width": 32, "height": 32}]
    failures = [
        ({"count": 3}, "missing overlay icon for non-zero count"),
        ({"count": 1, "iconPngBase64": "abc"}, "decode failed: Invalid input length."),
        ({"count": 1, "iconPngBase64": base64.b64encode(b"GIF89a....").decode()},
         "The image format could not be determined"),
        ({"count": -1}, "invalid args `count` for command `set_taskbar_badge`: invalid value: integer `-1`, expected u32"),
        ({"count": 1.5}, "invalid args `count` for command `set_taskbar_badge`: invalid type: floating point `1.5`, expected u32"),
        ({"count": 4294967296},
         "invalid args `count` for command `set_taskbar_badge`: invalid value: integer `4294967296`, expected u32"),
    ]
    for args, text in failures:
        assert host.error_of("set_taskbar_badge", args) == text, args
    # A PNG cut short fails with the decoder's own text.
    err = host.error_of("set_taskbar_badge", {"count": 1, "iconPngBase64": base64.b64encode(PNG[:60]).decode()})
    assert err and not err.startswith("decode failed")


def test_print_styling_and_devtools(host):
    assert host.call("webview_print") is None
    assert window_events(host, "print") == [{"label": "main", "action": "print"}]
    assert host.call("enable_rounded_corners", {"cornerRadius": 12}) is None
    assert host.call("enable_modern_window_style", {"cornerRadius": 8, "offsetX": 1.5, "offsetY": -2}) is None
    assert host.call("reposition_traffic_lights", {}) is None
    assert host.error_of("reposition_traffic_lights", {"offsetX": "1"}) == \
        "invalid args `offsetX` for command `reposition_traffic_lights`: invalid type: string \"1\", expected f64"
    assert host.error_of("open_devtools") == "devtools_disabled_in_release"
    assert host.error_of("open_devtools", {"anything": 1}) == "devtools_disabled_in_release"
    # A caller that is not a webview window.
    for cmd in ("webview_print", "set_taskbar_badge", "enable_rounded_corners"):
        assert host.error_of(cmd, {"count": 0}, window="") == "current webview is not a WebviewWindow"
    assert window_events(host, "print") == [{"label": "main", "action": "print"}]


# --- launch at sign-in -----------------------------------------------------------

def entry_path(host):
    return host.home / "config" / "autostart" / "Zolvet.desktop"


def test_launch_at_login_entry_round_trip(host):
    entry = entry_path(host)
    assert host.call("launch_at_login_status") is False
    assert host.call("set_launch_at_login", {"enabled": False}) is False
    assert not entry.exists()
    assert host.call("set_launch_at_login", {"enabled": True}) is True
    text = entry.read_text()
    assert "[Desktop Entry]" in text and "Type=Application" in text and "Name=Zolvet" in text
    exec_line = next(l for l in text.splitlines() if l.startswith("Exec="))
    assert exec_line.endswith(" --autostart")
    assert host.call("launch_at_login_status") is True
    assert host.call("set_launch_at_login", {"enabled": False}) is False
    assert not entry.exists()


@pytest.mark.parametrize("extra,status,kept_after_enable", [
    ("", True, None),
    ("X-GNOME-Autostart-enabled=false\n", False, False),
    ("Hidden=true\n", False, False),
    ("X-GNOME-Autostart-enabled=true\n", True, "X-GNOME-Autostart-enabled=true"),
    ("Hidden=false\n", True, "Hidden=false"),
    ("Hidden=maybe\n", True, "Hidden=maybe"),
])
def test_launch_at_login_honours_the_users_switch(host, extra, status, kept_after_enable):
    assert host.call("set_launch_at_login", {"enabled": True}) is True
    entry = entry_path(host)
    entry.write_text("# mine\n" + entry.read_text() + extra)
    assert host.call("launch_at_login_status") is status
    assert host.call("set_launch_at_login", {"enabled": True}) is True
    text = entry.read_text()
    assert text.startswith("# mine")
    if kept_after_enable:
        assert kept_after_enable in text
    else:
        assert "Hidden" not in text and "X-GNOME-Autostart-enabled" not in text


def test_switched_off_entry_is_removed_by_turning_off(host):
    assert host.call("set_launch_at_login", {"enabled": True}) is True
    entry = entry_path(host)
    entry.write_text(entry.read_text() + "X-GNOME-Autostart-enabled=false\n")
    assert host.call("set_launch_at_login", {"enabled": False}) is False
    assert not entry.exists()


def test_launch_at_login_failures(host):
    (host.home / "config").mkdir(parents=True)
    (host.home / "config" / "autostart").write_text("not a folder")
    assert host.error_of("set_launch_at_login", {"enabled": True}) == \
        "Could not add Zolvet to the programs that start at sign-in."
    assert host.call("launch_at_login_status") is False
    (host.home / "config" / "autostart").unlink()
    assert host.call("set_launch_at_login", {"enabled": True}) is True
    # An entry that cannot be removed: a non-empty folder in its place.
    entry = entry_path(host)
    entry.unlink()
    entry.mkdir()
    (entry / "x").write_text("x")
    assert host.call("launch_at_login_status") is False  # not a regular file: not enabled
    assert host.call("set_launch_at_login", {"enabled": False}) is False
