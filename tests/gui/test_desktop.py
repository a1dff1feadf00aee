"""The desktop program under Xvfb: window, page, bridge, single instance,
close-to-tray, notifications, sign-in entry."""
import base64
import http.server
import json
import queue
import subprocess
import sys
import threading
import time
from pathlib import Path

from gi.repository import Gio, GLib

from conftest import DESKTOP, ORIGIN, run, visible_named, wait_until


def test_window_shows_the_interface_and_answers_commands(start_app):
    app = start_app()
    app.wait_loaded()
    assert wait_until(app.visible_windows, what="a visible main window")
    # The page's own start-up call went through the bridge.
    assert wait_until(lambda: app.js("return document.getElementById('version').textContent") == "1.1.3",
                      what="the version on the page")
    assert app.invoke("plugin:app|version") == {"ok": "1.1.3"}
    time.sleep(1)
    assert app.proc.poll() is None, app.stderr[-6000:]
    assert app.invoke("launch_at_login_status") == {"ok": False}
    assert app.invoke("open_devtools") == {"err": "devtools_disabled_in_release"}
    assert app.invoke("no_such_command") == {"err": "Command no_such_command not found"}
    assert app.invoke("set_taskbar_badge", {"count": 2}) == {"err": "missing overlay icon for non-zero count"}
    assert app.invoke("set_taskbar_badge", {"count": 0}) == {"ok": None}
    assert app.invoke("enable_rounded_corners", {"cornerRadius": 3}) == {"ok": None}


def test_interface_files_carry_their_content_type(start_app):
    app = start_app()
    app.wait_loaded()
    types = app.js("const out = {};"
                   "for (const p of ['/', '/main.js', '/style.css', '/workspace/42']) {"
                   "  out[p] = (await fetch(p)).headers.get('content-type'); }"
                   "return out;")
    assert types == {"/": "text/html", "/main.js": "text/javascript", "/style.css": "text/css",
                     "/workspace/42": "text/html"}


def test_calls_the_strict_reader_would_refuse_are_answered(start_app):
    app = start_app()
    app.wait_loaded()
    # The page's JSON.stringify writes 2**64 as 18446744073709552000.
    assert app.invoke("set_taskbar_badge", {"count": 2**64}) == {
        "err": "invalid args `count` for command `set_taskbar_badge`: invalid type: floating point "
               "`1.8446744073709552e+19`, expected u32"}
    deep = 0
    for _ in range(130):
        deep = [deep]
    assert app.invoke("set_taskbar_badge", {"count": 1, "deep": deep}) == {
        "err": "invalid args `deep` for command `set_taskbar_badge`: nesting deeper than 128 levels"}
    assert app.invoke("show_chat_notification", {"title": "\ud800", "body": "b"}) == {
        "err": "invalid args `title` for command `show_chat_notification`: invalid string: "
               "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"}


class EventStreamHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"data: one\n\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_events_whose_name_holds_a_blank_or_a_full_stop_are_not_delivered(start_app):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EventStreamHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        app = start_app()
        app.wait_loaded()
        url = "http://127.0.0.1:%d/events" % server.server_address[1]
        seen = app.js("""
            const bridge = window.__ZOLVET__, ids = ['a b', 'a.b', 'ok_1'], seen = [];
            for (const id of ids)
              for (const kind of ['chunk', 'done', 'error']) bridge.listen(`http-stream-${kind}-${id}`, e => seen.push(e.event));
            const done = new Promise(resolve => bridge.listen('http-stream-done-ok_1', resolve));
            for (const id of ids)
              await bridge.invoke('send_http_request', {request: {method: 'GET', url: %s, headers: {}, stream_id: id}});
            await done;
            // Once a stream has left the registry, everything it emits has been emitted.
            for (const id of ids) while (await bridge.invoke('http_stream_cancel', {streamId: id})) {}
            return seen;""" % json.dumps(url))
        assert sorted(seen) == ["http-stream-chunk-ok_1", "http-stream-done-ok_1"]
    finally:
        server.shutdown()


def test_main_never_leaves_the_interface_origin(start_app):
    app = start_app()
    app.wait_loaded()
    app.js("location.href = 'http://127.0.0.1:9/elsewhere'; return true")
    window_open = app.js("return window.open('http://127.0.0.1:9/') === null")
    time.sleep(1)
    assert app.js("return location.href").startswith(ORIGIN)
    assert window_open is True
    # A message without the page's token gets no hearing.
    app.js("window.webkit.messageHandlers.zolvet.postMessage(JSON.stringify({token: 'x', id: 1, cmd: 'open_devtools'}));"
           "return true")
    wait_until(lambda: "wrong token" in app.stderr, what="the refusal in the log")


def test_autostart_stays_hidden_until_a_second_start(start_app):
    app = start_app(["--autostart"])
    app.wait_loaded()
    time.sleep(0.5)
    assert app.visible_windows() == []
    # A second start hands its arguments over and ends; the first comes forward.
    second = subprocess.run([DESKTOP, "zolvet://share/abc"], env=start_app.env, capture_output=True, timeout=60)
    assert second.returncode == 0
    assert wait_until(app.visible_windows, what="main brought forward")
    assert app.proc.poll() is None


def test_close_hides_to_tray_until_switched_off(start_app):
    app = start_app()
    app.wait_loaded()
    wait_until(app.visible_windows, what="a visible main window")
    assert run(["wmctrl", "-F", "-c", "Zolvet"], app.env).returncode == 0
    wait_until(lambda: app.visible_windows() == [], what="main hidden")
    assert app.proc.poll() is None
    # Back through a second start, then closing really closes.
    assert subprocess.run([DESKTOP], env=start_app.env, timeout=60).returncode == 0
    wait_until(app.visible_windows, what="main shown again")
    assert app.invoke("set_close_to_tray", {"enabled": False}) == {"ok": None}
    assert run(["wmctrl", "-F", "-c", "Zolvet"], app.env).returncode == 0
    assert app.proc.wait(30) == 0


def test_chat_notification_is_plain_text_and_its_click_names_its_channel(start_app):
    app = start_app()
    app.wait_loaded()
    monitor = subprocess.Popen(["dbus-monitor", "interface='org.freedesktop.Notifications',member='Notify'"],
                               env=app.env, stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(0.5)
        app.js("window.__clicks = []; window.__ZOLVET__.listen('chat-notification-clicked', "
               "(e) => window.__clicks.push(e.payload)); return true")
        assert app.invoke("show_chat_notification", {"title": "Ann", "body": "<b>bold</b> & co",
                                                     "channelId": {"room": 7}}) == {"ok": None}
        assert app.invoke("show_chat_notification", {"title": "Bob", "body": "second", "channelId": "c-2"}) == {"ok": None}
        wait_until(lambda: run(["dunstctl", "count", "displayed"], app.env).stdout.strip() == "2",
                   what="two notifications on screen")
    finally:
        monitor.terminate()
        sent = monitor.communicate(timeout=10)[0]
    assert 'string "&lt;b&gt;bold&lt;/b&gt; &amp; co"' in sent
    # Hide main, then act on one notification, close it, and act on the other.
    assert run(["wmctrl", "-F", "-c", "Zolvet"], app.env).returncode == 0
    wait_until(lambda: app.visible_windows() == [], what="main hidden")
    assert run(["dunstctl", "action", "0"], app.env).returncode == 0
    wait_until(lambda: app.js("return window.__clicks").__len__() == 1, what="the first click")
    assert wait_until(app.visible_windows, what="main brought forward by the click")
    assert run(["dunstctl", "close"], app.env).returncode == 0
    wait_until(lambda: run(["dunstctl", "count", "displayed"], app.env).stdout.strip() == "1", what="one left")
    assert run(["dunstctl", "action", "0"], app.env).returncode == 0
    clicks = wait_until(lambda: (lambda c: c if len(c) == 2 else None)(app.js("return window.__clicks")),
                        what="the second click")
    assert sorted(clicks, key=str) == sorted(["c-2", {"room": 7}], key=str)


def test_sign_in_entry_round_trip(start_app):
    app = start_app()
    app.wait_loaded()
    entry = app.home / "config" / "autostart" / "Zolvet.desktop"
    assert app.invoke("set_launch_at_login", {"enabled": True}) == {"ok": True}
    text = entry.read_text()
    assert "--autostart" in text and "Name=Zolvet" in text
    assert app.invoke("launch_at_login_status") == {"ok": True}
    assert app.invoke("set_launch_at_login", {"enabled": False}) == {"ok": False}
    assert not entry.exists()


def test_tray_menu_shows_main_and_quits(start_app):
    watcher = subprocess.Popen([sys.executable, str(Path(__file__).with_name("sni_watcher.py"))], env=start_app.env,
                               stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(json.loads(l)) for l in watcher.stdout], daemon=True).start()
    try:
        assert lines.get(timeout=20) == {"ready": True}
        app = start_app(["--autostart"])
        item = lines.get(timeout=60)
        bus = Gio.DBusConnection.new_for_address_sync(
            start_app.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        path = item["service"] if item["service"].startswith("/") else "/StatusNotifierItem"

        def call(obj_path, iface, method, args, reply):
            return bus.call_sync(item["sender"], obj_path, iface, method, args, GLib.VariantType(reply),
                                 Gio.DBusCallFlags.NONE, 10000, None).unpack()

        props = call(path, "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]
        assert props["Id"] == "main-tray"
        assert props["Title"] == "Zolvet"
        assert props["IconName"].endswith("zolvet-tray.png") and Path(props["IconName"]).is_file()
        layout = call(props["Menu"], "com.canonical.dbusmenu", "GetLayout",
                      GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]
        entries = {child[1].get("label"): child[0] for child in layout[2]}
        assert list(entries) == ["Show Zolvet", "Quit"]

        def click(label):
            call(props["Menu"], "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (entries[label], "clicked", GLib.Variant("i", 0), 0)), "()")

        app.wait_loaded()
        assert app.visible_windows() == []
        click("Show Zolvet")
        wait_until(app.visible_windows, what="main shown from the tray")
        # "Quit" ends the program with status 0 although close-to-tray is on.
        click("Quit")
        assert app.proc.wait(30) == 0
    finally:
        watcher.terminate()
        watcher.wait(10)


def test_badge_signal_and_print_dialog(start_app):
    app = start_app()
    app.wait_loaded()
    png = base64.b64encode((Path(__file__).parents[2] / "src" / "app" / "tray_icon.png").read_bytes()).decode()
    monitor = subprocess.Popen(["dbus-monitor", "interface='com.canonical.Unity.LauncherEntry'"],
                               env=app.env, stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(0.5)
        assert app.invoke("set_taskbar_badge", {"count": 5, "iconPngBase64": png}) == {"ok": None}
        assert app.invoke("set_taskbar_badge", {"count": 0}) == {"ok": None}
        time.sleep(0.5)
    finally:
        monitor.terminate()
        seen = monitor.communicate(timeout=10)[0]
    assert 'string "application://com.zolvet.app.desktop"' in seen
    assert "int64 5" in seen and "int64 0" in seen
    # Printing answers at once; the print dialog follows.
    assert app.invoke("webview_print") == {"ok": None}
    wait_until(lambda: visible_named(app.env, "^Print$"), what="the print dialog")
    assert run(["wmctrl", "-F", "-c", "Print"], app.env).returncode == 0
    wait_until(lambda: visible_named(app.env, "^Print$") == [], what="the print dialog closed")
    time.sleep(1)
    assert app.proc.poll() is None, app.stderr[-6000:]
    assert app.invoke("launch_at_login_status") == {"ok": False}


def test_preview_window_has_no_bridge_and_closes_normally(start_app):
    import http.server

    reports = queue.Queue()

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path.startswith("/report?"):
                reports.put(self.path.split("?", 1)[1])
                body = b"ok"
            else:
                body = (b"<!doctype html><script>"
                        b"const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zolvet;"
                        b"fetch('/report?' + (typeof window.__ZOLVET__) + ',' + (h ? 'handler' : 'none'));"
                        b"</script>")
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        app = start_app()
        app.wait_loaded()
        wait_until(app.visible_windows, what="a visible main window")
        port = server.server_address[1]
        app.open_preview("preview-7", f"http://127.0.0.1:{port}/", "Preview 7")
        assert reports.get(timeout=30) == "undefined,none"
        preview = lambda: visible_named(app.env, "^Preview 7$")
        wait_until(preview, what="the preview window")
        # Closing a preview closes it, whatever close-to-tray says; main stays.
        assert run(["wmctrl", "-F", "-c", "Preview 7"], app.env).returncode == 0
        wait_until(lambda: preview() == [], what="the preview closed")
        assert app.proc.poll() is None, app.stderr[-3000:]
        assert app.visible_windows(), run(["wmctrl", "-l"], app.env).stdout
        # A second open of the same label after closing builds it anew.
        app.open_preview("preview-7", f"http://127.0.0.1:{port}/", "Preview 7")
        assert reports.get(timeout=30) == "undefined,none"
    finally:
        server.shutdown()


def test_run_preview_open_title_size_reuse_and_close(start_app):
    import http.server

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"<!doctype html><title>page</title>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        app = start_app()
        app.wait_loaded()
        wait_until(app.visible_windows, what="a visible main window")
        port = server.server_address[1]
        title = f"My app \u2014 localhost:{port}"
        assert app.invoke("run_preview_open", {"port": port, "title": "  My app "}) == {"ok": None}
        found = lambda: visible_named(app.env, f"^{title}$")
        wait_until(found, what="the preview window")
        window = found()[0]
        geometry = run(["xwininfo", "-id", window], app.env).stdout
        assert "Width: 1280" in geometry and "Height: 820" in geometry, geometry
        # Opening the same port again reuses the window: same title and size.
        assert app.invoke("run_preview_open", {"port": port, "path": "/x", "title": "Other"}) == {"ok": None}
        time.sleep(0.5)
        assert found() == [window]
        assert app.invoke("run_preview_open", {"port": port, "path": "bad"}) == {"err": "bad_path"}
        # Close-to-tray hides the main window on close, never a preview.
        assert run(["wmctrl", "-F", "-c", title], app.env).returncode == 0
        wait_until(lambda: found() == [], what="the preview closed")
        assert app.visible_windows() and app.proc.poll() is None
    finally:
        server.shutdown()
