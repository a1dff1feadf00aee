"""A call line is one JSON object: a line whose text is not JSON, even in a
member no command reads, runs nothing and is answered under id null; and a
line of many members is read in linear time, so the exit never waits on it."""
import fcntl
import signal
import subprocess
import time

import pytest

from test_host_exit import EXIT_BOUND

INVALID = {"id": None, "err": "invalid request line"}
FIONREAD = 0x541B


def send_bytes(host, line: bytes):
    host.proc.stdin.flush()
    host.proc.stdin.buffer.write(line + b"\n")
    host.proc.stdin.buffer.flush()


@pytest.mark.parametrize("line", [
    b'{"id":2,"cmd":"deep_link_take_pending","args":{},"zz":nul}',
    b'{"id":2,"cmd":"deep_link_take_pending","args":{},"zz":"\xff"}',
    b'{"id":2,"cmd":"deep_link_take_pending","args":{},"zz":1x}',
    b'{"id":5x,"cmd":"deep_link_take_pending","args":{}}',
    b'{"id":' + b"[" * 200 + b"]" * 200 + b',"cmd":"deep_link_take_pending","args":{}}',
    b'{"id":2,"cmd":"deep_link_take_pending","cmd":nul,"args":{}}',
    b'{"id":2,"cmd":"deep_link_take_pending","args":{},"window":"\xc3"}',
])
def test_a_line_that_is_not_json_runs_nothing(host, line):
    send_bytes(host, line)
    assert host.answer(None) == INVALID
    # Nothing was answered under the line's own id, and the host goes on.
    assert host.call("deep_link_take_pending") == []
    assert not host.answered(2)


def unread_input(host):
    """Bytes written to the host's input that it has not read yet."""
    out = bytearray(4)
    fcntl.ioctl(host.proc.stdin.fileno(), FIONREAD, out)
    return int.from_bytes(out, "little")


def test_sigterm_while_a_line_of_many_members_is_read_ends_the_host_in_time(host):
    assert host.call("deep_link_take_pending") == []
    # Members at the top of the arguments, which the call reader itself keeps.
    host.send("deep_link_take_pending", {f"m{i}": i for i in range(100_000)})
    # Once the host has taken the whole line from the pipe, it is reading it.
    deadline = time.monotonic() + 120
    while unread_input(host) and time.monotonic() < deadline:
        time.sleep(0.01)
    started = time.monotonic()
    host.proc.send_signal(signal.SIGTERM)
    try:
        host.proc.wait(60)
    except subprocess.TimeoutExpired:
        host.proc.kill()
        host.proc.wait()
    took = time.monotonic() - started
    assert took < EXIT_BOUND, f"the host took {took:.1f} s to end"

