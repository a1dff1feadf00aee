"""A private dbus-daemon standing in for the system bus, with python3-dbusmock's
logind template on it, so the host's lock-signal thread hears suspends and
screen locks raised by the test."""
import os
import subprocess
import time

import dbus
import pytest

LOGIN = "org.freedesktop.login1"
MANAGER_PATH = "/org/freedesktop/login1"
MOCK = "org.freedesktop.DBus.Mock"
SESSION_ID = "c7"


class Logind:
    def __init__(self, address):
        self.address = address
        self.bus = dbus.bus.BusConnection(address)
        self.manager = self.bus.get_object(LOGIN, MANAGER_PATH)
        path = self.manager.AddSession(SESSION_ID, "seat0", dbus.UInt32(os.getuid()), "tester", True,
                                       dbus_interface=MOCK)
        self.session = self.bus.get_object(LOGIN, path)

    def suspend(self, starting=True):
        self.manager.EmitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b", [starting],
                                dbus_interface=MOCK)

    def lock(self):
        self.session.Lock(dbus_interface="org.freedesktop.login1.Session")

    def unlock(self):
        self.session.Unlock(dbus_interface="org.freedesktop.login1.Session")

    def locked_hint(self, value):
        self.session.SetLockedHint(value, dbus_interface="org.freedesktop.login1.Session")

    def env(self):
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.address, "XDG_SESSION_ID": SESSION_ID}


@pytest.fixture
def logind(tmp_path):
    sock = tmp_path / "system_bus"
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address",
                               f"--address=unix:path={sock}"], stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    env = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": address}
    mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        bus = dbus.bus.BusConnection(address)
        deadline = time.monotonic() + 20
        while not bus.name_has_owner(LOGIN):
            assert time.monotonic() < deadline, "the logind mock did not come up"
            assert mock.poll() is None, "the logind mock ended"
            time.sleep(0.05)
        bus.close()
        yield Logind(address)
    finally:
        for proc in (mock, daemon):
            proc.terminate()
            proc.wait(10)
