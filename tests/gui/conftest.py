"""Fixtures for the desktop program under Xvfb.

The whole run sits inside `dbus-run-session` (see CMakeLists.txt); the
session fixture adds an X server (Xvfb), a window manager (openbox, so that
wmctrl's close requests reach the window as they would from a title bar) and
a notification daemon (dunst). Each test starts the program in its own
temporary home.
"""
import json
import os
import queue
import subprocess
import threading
import time
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from xvfb_display import start_xvfb  # noqa: E402

DRIVER = os.environ.get("ZOLVET_GUI_DRIVER", "")
DESKTOP = os.environ.get("ZOLVET_DESKTOP", "")
ORIGIN = "zolvet-app://localhost"


def wait_until(predicate, timeout=20, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


def run(cmd, env, check=False, timeout=20):
    return subprocess.run(cmd, env=env, capture_output=True, text=True, check=check, timeout=timeout)


def visible_named(env, pattern, timeout=20):
    """The ids of the mapped windows whose name matches `pattern`. xdotool
    walks the whole window tree; a window destroyed during the walk (a
    closing preview's frame, any short-lived window) ends it with BadWindow
    and no output, which would read as "no such window" although the one
    asked for stays mapped. Such a walk is made again."""
    deadline = time.monotonic() + timeout
    while True:
        out = run(["xdotool", "search", "--onlyvisible", "--name", pattern], env)
        if "X Error" not in out.stderr:
            return out.stdout.split()
        if time.monotonic() > deadline:
            raise TimeoutError(f"xdotool kept failing: {out.stderr[-500:]}")


@pytest.fixture(scope="session")
def desktop():
    assert os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "run the GUI tests inside dbus-run-session"
    env = dict(os.environ)
    xvfb, env["DISPLAY"] = start_xvfb()
    helpers = [xvfb]
    helpers.append(subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait_until(lambda: run(["wmctrl", "-m"], env).returncode == 0, what="the window manager")
    helpers.append(subprocess.Popen(["dunst"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    # Asked without D-Bus activation, which would start a second daemon with no display.
    has_owner = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"]
    wait_until(lambda: "boolean true" in run(has_owner, env).stdout, what="the notification daemon")
    yield env
    for p in reversed(helpers):
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()


class DesktopApp:
    """One running instance, by default the test driver (the program plus a
    channel that runs script in the page of "main")."""

    def __init__(self, env, home, args=(), program=None):
        self.env = env
        self.home = home
        self.proc = subprocess.Popen([program or DRIVER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True, bufsize=1)
        self._answers = queue.Queue()
        self._stderr = []
        self._next = 1
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._answers.put(json.loads(line))

    def _read_err(self):
        for line in self.proc.stderr:
            self._stderr.append(line)

    @property
    def stderr(self):
        return "".join(self._stderr)

    def request(self, fields, timeout=20):
        call_id = self._next
        self._next += 1
        self.proc.stdin.write(json.dumps({"id": call_id, **fields}) + "\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            try:
                msg = self._answers.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"no answer to {fields!r}; stderr: {self.stderr[-2000:]}")
            if msg["id"] == call_id:
                if not msg["ok"]:
                    raise RuntimeError(msg["error"])
                return msg["result"]

    def js(self, body, timeout=20):
        """Runs `body` as an async function in the page; answers its result or
        raises RuntimeError with the script's error."""
        return self.request({"js": body}, timeout)

    def open_preview(self, label, url, title):
        return self.request({"preview": {"label": label, "url": url, "title": title}})

    def invoke(self, cmd, args=None):
        """Calls a command through the page's bridge: {"ok": value} or {"err": value}."""
        body = ("try { return {ok: await window.__ZOLVET__.invoke(%s, %s)}; } catch (e) { return {err: e}; }"
                % (json.dumps(cmd), json.dumps({} if args is None else args)))
        return self.js(body)

    def wait_loaded(self):
        def loaded():
            try:
                return self.js("return location.href.startsWith(%s) && document.readyState === 'complete' "
                               "&& typeof window.__ZOLVET__ === 'object'" % json.dumps(ORIGIN), timeout=5)
            except (RuntimeError, TimeoutError):
                return False
        # A sanitized WebKit on a loaded machine may take minutes for its first page.
        wait_until(loaded, timeout=240, interval=0.2, what="the interface page")

    def visible_windows(self):
        return visible_named(self.env, "^Zolvet$")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def start_app(desktop, tmp_path):
    """start_app(args=(), program=None) -> DesktopApp, in a home of its own."""
    apps = []
    env = dict(desktop)
    env.update({
        "HOME": str(tmp_path),
        "XDG_DATA_HOME": str(tmp_path / "data"),
        "XDG_CONFIG_HOME": str(tmp_path / "config"),
        "XDG_CACHE_HOME": str(tmp_path / "cache"),
        "ZOLVET_LOG": "debug",
        # GTK and its libraries keep caches for the whole process life.
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0:halt_on_error=1",
        # Xvfb offers no GPU.
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "LIBGL_ALWAYS_SOFTWARE": "1",
    })

    def start(args=(), program=None):
        app = DesktopApp(env, tmp_path, args, program)
        apps.append(app)
        return app

    start.env = env
    yield start
    for app in apps:
        app.stop()
