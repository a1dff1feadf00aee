"""Preview windows through zolvet-host's headless shell ("host:window")."""
import pytest


def window_events(host, label):
    return [e["payload"] for e in host.events("host:window") if e["payload"]["label"] == label]


def test_open_reuse_and_close(host):
    assert host.call("run_preview_open", {"port": 5173}) is None
    assert host.wait_event("host:window", lambda p: p["label"] == "preview-5173")["payload"] == {
        "label": "preview-5173", "action": "open", "url": "http://localhost:5173/", "title": "localhost:5173",
        "width": 1280, "height": 820, "minWidth": 360, "minHeight": 320}
    assert host.call("run_preview_open", {"port": 5173, "path": "/a?b=1", "title": "New"}) is None
    host.wait_event("host:window", lambda p: p["action"] == "focus" and p["label"] == "preview-5173")
    assert window_events(host, "preview-5173") == [
        {"label": "preview-5173", "action": "navigate", "url": "http://localhost:5173/a?b=1"},
        {"label": "preview-5173", "action": "show"},
        {"label": "preview-5173", "action": "restore"},
    ]
    # Closing a preview closes it even with close-to-tray on; the next open creates it anew.
    host.shell("close-requested", window="preview-5173")
    host.wait_event("host:window", lambda p: p["action"] == "close" and p["label"] == "preview-5173")
    title = "  " + "\u00e9" * 130 + " "
    host.call("run_preview_open", {"port": 5173, "title": title})
    opened = host.wait_event("host:window", lambda p: p["action"] == "open")["payload"]
    assert opened["label"] == "preview-5173" and opened["title"] == "\u00e9" * 120 + " \u2014 localhost:5173"
    host.call("run_preview_open", {"port": 80, "title": " \t "})
    assert host.wait_event("host:window", lambda p: p["label"] == "preview-80")["payload"]["title"] == "localhost:80"


@pytest.mark.parametrize("args, error", [
    ({"port": 0, "path": "bad"}, "bad_port"),
    ({"port": 1, "path": "x"}, "bad_path"),
    ({"port": 1, "path": "//evil"}, "bad_path"),
    ({"port": 1, "path": "/a b"}, "bad_path"),
    ({"port": 1, "path": "/a\tb"}, "bad_path"),
    ({"port": 1, "path": "/a\\b"}, "bad_path"),
    ({"port": 1, "path": "/a\u0085"}, "bad_path"),
    ({"port": 1, "path": "/" + "a" * 2048}, "bad_path"),
    ({"port": 1, "path": "/%zz"}, None),
    ({"port": 2, "path": "/" + "a" * 2047}, None),
])
def test_address_checks(host, args, error):
    msg = host.answer(host.send("run_preview_open", args))
    assert msg.get("err") == error
