"""The host's line protocol: every call is answered once under its own id,
malformed lines do not stop the host, event names are checked."""
import fcntl

import pytest

from http_fixtures import certs, nginx, request, send  # noqa: F401


def test_events_whose_name_holds_a_blank_or_a_full_stop_are_not_delivered(host, nginx):
    for stream_id in ["a b", "a.b", "ok_1"]:
        r = send(host, request(nginx.url("/events"), stream_id=stream_id))
        assert r["streaming"] is True
    # The streams run to their end on their own (a cancelled one would emit
    # nothing more); the well-named one is seen to finish.
    host.wait_event("http-stream-done-ok_1")
    for stream_id in ["a b", "a.b"]:
        # Once a stream has left the registry, everything it emits has been emitted.
        while host.call("http_stream_cancel", {"streamId": stream_id}):
            pass
    names = {e["event"] for e in host.events()}
    assert not [n for n in names if "a b" in n or "a.b" in n]


def test_calls_the_strict_reader_would_refuse_are_answered_under_their_id(host):
    deep = "[" * 127 + "]" * 127
    surrogate = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"
    cases = [
        # JSON.stringify(2**64): a floating-point value, refused where an integer is required.
        ('{"id":101,"cmd":"set_taskbar_badge","args":{"count":18446744073709552000}}',
         "invalid args `count` for command `set_taskbar_badge`: invalid type: floating point "
         "`1.8446744073709552e+19`, expected u32"),
        ('{"id":102,"cmd":"set_taskbar_badge","args":{"count":1,"deep":%s}}' % deep,
         "invalid args `deep` for command `set_taskbar_badge`: nesting deeper than 128 levels"),
        ('{"args":{"title":"\\ud800","body":"b"},"cmd":"show_chat_notification","id":103}',
         "invalid args `title` for command `show_chat_notification`: " + surrogate),
        ('{"id":104,"cmd":"set_close_to_tray","args":{"enabled":true,"enabled":false}}',
         "invalid args `enabled` for command `set_close_to_tray`: duplicate field `enabled`"),
        ('{"id":105,"cmd":5}', "invalid call: `cmd` is not a string"),
    ]
    for line, _ in cases:
        host.send_raw(line)
    for call_id, (line, err) in enumerate(cases, start=101):
        assert host.answer(call_id) == {"id": call_id, "err": err}, line
    # A float where a float is fine, then the host goes on as before.
    assert host.call("set_close_to_tray", {"enabled": True}) is None


def test_malformed_lines_are_answered_and_the_host_goes_on(host):
    host.send_raw('{"id":101,"cmd":5}')
    assert host.answer(101) == {"id": 101, "err": "invalid call: `cmd` is not a string"}
    host.send_raw('{"shell":5}')
    host.send_raw('{"shell":"tray-menu","id":5}')
    first = host.wait_event("host:error")["payload"]
    second = host.wait_event("host:error")["payload"]
    assert first == {"message": "invalid shell line: `shell` is not a string", "shell": 5}
    assert second == {"message": "invalid shell line: `id` is not a string", "shell": "tray-menu"}
    host.send_raw("{not json")
    assert host.answer(None) == {"id": None, "err": "invalid request line"}
    assert host.call("deep_link_take_pending") == []
    assert host.proc.poll() is None


def test_a_long_line_is_answered(host):
    pad = "x" * (48 << 20)
    assert host.call("deep_link_take_pending", {"pad": pad}, timeout=120) == []


def test_the_input_pipe_is_enlarged_for_long_lines(host):
    # Once the host has answered, it has set its input pipe's capacity: a
    # long line then crosses in reads of up to a MiB, not of 64 KiB.
    assert host.call("deep_link_take_pending") == []
    with open("/proc/sys/fs/pipe-max-size") as f:
        if int(f.read()) < 1 << 20:
            pytest.skip("this system lets no process enlarge a pipe to a MiB")
    assert fcntl.fcntl(host.proc.stdin.fileno(), fcntl.F_GETPIPE_SZ) == 1 << 20
