"""Helpers for terminal tests: reading a terminal's output until a pattern
shows, and checking whether processes still run."""
import os
import re
import signal
import time
from pathlib import Path


def read_output(host, tid, pattern, timeout=20):
    """Takes the terminal's output events until `pattern` (a regex) matches
    their joined text; answers that text."""
    text = ""
    deadline = time.monotonic() + timeout
    while not re.search(pattern, text):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"{pattern!r} not seen in {text!r}")
        try:
            ev = host.wait_event("terminal-output", lambda p: p["id"] == tid, timeout=left)
        except TimeoutError:
            raise TimeoutError(f"{pattern!r} not seen in {text!r}") from None
        text += ev["payload"]["data"]
    return text


def start_sh(host, **args):
    """Opens a terminal running sh and waits for its first prompt: input typed
    before the shell has set up its terminal may be discarded by it."""
    tid = host.call("terminal_create", {"shell": "sh", **args})["id"]
    read_output(host, tid, r"[#$] ")
    return tid


def is_running(pid):
    """False when the process is gone or a zombie."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return stat[stat.rfind(")") + 2] != "Z"


def wait_all_gone(pids, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        alive = [p for p in pids if is_running(p)]
        if not alive:
            return []
        time.sleep(0.05)
    return [p for p in pids if is_running(p)]


def kill_leftovers(pids):
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass


# Starts a background child and a grandchild in a session of its own
# (setsid -w keeps its parent waiting, so the parent link stays), then prints
# the ids of the shell, the child and the grandchild.
SPAWN_TREE = "sleep 300 & echo CH:$!:; setsid -w sh -c 'echo GC:$$:; exec sleep 301' & echo SH:$$:\n"


def tree_pids(host, tid):
    """The ids printed by SPAWN_TREE: shell, child, grandchild."""
    text = read_output(host, tid, r"(?s)(?=.*SH:\d+:)(?=.*CH:\d+:)(?=.*GC:\d+:)")
    return [int(re.search(tag + r":(\d+):", text).group(1)) for tag in ("SH", "CH", "GC")]
