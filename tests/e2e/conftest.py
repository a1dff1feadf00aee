"""Fixtures that drive zolvet-host over its JSON-lines protocol.

Each test gets a host started in a temporary home (HOME and the XDG folders
point inside it), so nothing touches the real user's files.
"""
import collections
import json
import os
import queue
import subprocess
import threading
import time
from pathlib import Path

import pytest

HOST = os.environ.get("ZOLVET_HOST") or str(Path(__file__).resolve().parents[2] / "build" / "src" / "bin" / "zolvet-host")


def host_libraries():
    """What the dynamic linker loads for the host (ldd's listing)."""
    return subprocess.run(["ldd", HOST], capture_output=True, text=True).stdout


# A host built with ThreadSanitizer (scripts/tsan.sh, never CI) runs several
# times slower and shadows the memory it touches: bounds on time and memory
# growth are multiplied by this for it, and stay as they are everywhere else.
TSAN_HOST = "libtsan" in host_libraries()
TSAN_SLOWDOWN = 4 if TSAN_HOST else 1


class HostError(Exception):
    """A command answered with an error; .value holds the error value."""

    def __init__(self, value):
        super().__init__(value)
        self.value = value


# How long a call or an event is waited for unless the test says otherwise.
# No promise of the host: a hung call still fails, and a freshly started
# sanitized host on a loaded machine can take half a minute for its first
# answer.
CALL_WAIT = 120


class Host:
    def __init__(self, home: Path, args=(), env=None):
        self.home = home
        self.env = dict(os.environ)
        self.env.update({
            "HOME": str(home),
            "XDG_DATA_HOME": str(home / "data"),
            "XDG_CONFIG_HOME": str(home / "config"),
            "XDG_CACHE_HOME": str(home / "cache"),
        })
        if env:
            self.env.update(env)
        for name in [k for k, v in self.env.items() if v is None]:  # None: left unset
            del self.env[name]
        self.proc = subprocess.Popen(
            [HOST, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=self.env, text=True, encoding="utf-8", bufsize=1)
        self._next_id = 1
        self._answers = {}
        self.answer_counts = collections.Counter()  # every answer line per id, also duplicates
        self._events = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @property
    def data_dir(self) -> Path:
        return self.home / "data" / "com.zolvet.app"

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            with self._cv:
                if "event" in msg:
                    self._events.append(msg)
                else:
                    self._answers[msg.get("id")] = msg
                    self.answer_counts[msg.get("id")] += 1
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def send(self, cmd, args=None, **extra):
        """Sends a call without waiting; answers its id."""
        with self._cv:
            call_id = self._next_id
            self._next_id += 1
        msg = {"id": call_id, "cmd": cmd, "args": {} if args is None else args, **extra}
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()
        return call_id

    def send_raw(self, line: str):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def shell(self, event, **fields):
        self.send_raw(json.dumps({"shell": event, **fields}))

    def answer(self, call_id, timeout=None):
        deadline = time.monotonic() + (CALL_WAIT if timeout is None else timeout)
        with self._cv:
            while call_id not in self._answers:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and call_id not in self._answers:
                    raise TimeoutError(f"no answer for call {call_id}")
                self._cv.wait(left)
            return self._answers.pop(call_id)

    def answered(self, call_id):
        """Whether the answer of a call has arrived (without taking it)."""
        with self._cv:
            return call_id in self._answers

    def call(self, cmd, args=None, timeout=None, **extra):
        """Calls a command; answers its ok value or raises HostError."""
        msg = self.answer(self.send(cmd, args, **extra), timeout)
        if "err" in msg:
            raise HostError(msg["err"])
        return msg["ok"]

    def error_of(self, cmd, args=None, timeout=None, **extra):
        """Calls a command that must fail; answers its error value."""
        msg = self.answer(self.send(cmd, args, **extra), timeout)
        assert "err" in msg, f"{cmd} succeeded: {msg}"
        return msg["err"]

    def wait_event(self, name, predicate=None, timeout=None):
        """Waits for an event (seen before or after the call) and takes it."""
        deadline = time.monotonic() + (CALL_WAIT if timeout is None else timeout)
        with self._cv:
            while True:
                for i, ev in enumerate(self._events):
                    if ev["event"] == name and (predicate is None or predicate(ev["payload"])):
                        return self._events.pop(i)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no event {name}; seen {[e['event'] for e in self._events]}")
                self._cv.wait(left)

    def events(self, name=None):
        with self._cv:
            return [e for e in self._events if name is None or e["event"] == name]

    def close(self, timeout=30):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        return self.proc.returncode


@pytest.fixture
def start_host(tmp_path):
    """Factory: start_host(args=(), env=None, home=None) -> Host. All are closed at the end."""
    hosts = []

    def start(args=(), env=None, home=None):
        h = Host(home or tmp_path, args, env)
        hosts.append(h)
        return h

    yield start
    for h in hosts:
        h.close()


@pytest.fixture
def host(start_host):
    return start_host()
