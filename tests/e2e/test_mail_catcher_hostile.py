"""The mail catcher against small messages built to cost gigabytes or
minutes: each is stored and opened in bounded time and memory, and a path
holding NUL names no file."""
import base64
import os
import threading
import time

import pytest

from conftest import TSAN_SLOWDOWN, HostError, host_libraries
from mail_fixtures import catcher  # noqa: F401  (fixture)

# Loose: what these messages are built to cost is minutes; a linear parse
# takes well under a second on an idle machine, and many seconds on a loaded
# one with a sanitizer build.
SECONDS = 60 * TSAN_SLOWDOWN
GROWTH = 300 * 1024 * 1024 * TSAN_SLOWDOWN  # RSS growth; a sanitizer build starts at several hundred MB


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def mime(headers, parts, boundary="b0undary"):
    """A multipart message from (headers, body) parts, as bytes."""
    out = [f"From: a@example.test\r\nTo: b@example.test\r\nSubject: hostile\r\nMIME-Version: 1.0\r\n{headers}"
           f"Content-Type: multipart/related; boundary=\"{boundary}\"\r\n\r\n"]
    for part_headers, body in parts:
        out.append(f"--{boundary}\r\n{part_headers}\r\n\r\n{body}\r\n")
    out.append(f"--{boundary}--\r\n")
    return "".join(out).encode()


def repeated_image_message():
    """237 KB: 5,000 references to one 100 KB inline image."""
    image = base64.encodebytes(os.urandom(100_000)).decode().replace("\n", "\r\n")
    html = "<html><body>\r\n" + '<img src="cid:logo">\r\n' * 5000 + "</body></html>"
    return mime("", [("Content-Type: text/html; charset=utf-8", html),
                     ("Content-Type: image/png\r\nContent-ID: <logo>\r\nContent-Transfer-Encoding: base64", image)])


def entity_message():
    """2 MiB of "&amp;" as the only body."""
    return (b"From: a@example.test\r\nTo: b@example.test\r\nSubject: entities\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: text/html; charset=utf-8\r\n\r\n" + (b"&amp;" * 200 + b"\r\n") * (2 * 1024 * 1024 // 1002))


def many_parts_message():
    """600 KB of HTML naming one unknown id, and 12,000 one-byte inline parts."""
    html = '<img src="cid:zz">\r\n' + ('<p class="c">text</p>' * 45 + "\r\n") * (600_000 // 947)
    parts = [("Content-Type: text/html; charset=utf-8", html)]
    parts += [(f"Content-Type: image/gif\r\nContent-ID: <p{i}>", "x") for i in range(12_000)]
    return mime("", parts)


def timed(fn):
    started = time.monotonic()
    value = fn()
    return value, time.monotonic() - started


@pytest.mark.parametrize("make, check", [
    (repeated_image_message, "repeated-image"),
    (entity_message, "entities"),
    (many_parts_message, "many-parts"),
], ids=["repeated-inline-image", "entities", "many-inline-parts"])
def test_a_hostile_message_is_stored_and_opened_in_bounded_time_and_memory(host, catcher, make, check):
    raw = make()
    rss_before = rss_bytes(host.proc.pid)
    message_id, store_time = timed(lambda: catcher.send(raw))
    detail, open_time = timed(lambda: host.call("mail_catcher_get", {"id": message_id}, timeout=120))
    assert store_time < SECONDS and open_time < SECONDS, (store_time, open_time)
    assert rss_bytes(host.proc.pid) - rss_before < GROWTH
    html = detail["html"]
    if check == "repeated-image":
        # Every image shows at least once; the repeats stop at a budget, and
        # the rest keep naming the part.
        assert html.count('"data:image/png;base64,') >= 1 and html.count('"cid:logo"') > 0
        assert len(html) < 3 * len(raw)  # a small multiple of the stored message
        assert len(detail["attachments"]) == 1 and detail["attachments"][0]["size"] == 100_000
    elif check == "entities":
        assert html.startswith("&amp;&amp;") and detail["text"] is None
        assert detail["summary"]["snippet"] == "&" * 200
    else:
        assert html.startswith('<img src="cid:zz">') and len(detail["attachments"]) == 12_000


def sanitized_host():
    """Whether the host runs on a sanitizer's allocator, whose retention says
    nothing about the system allocator's."""
    out = host_libraries()
    return "libasan" in out or "libtsan" in out


def large_message(i, size=12_900_000):
    payload = base64.encodebytes(os.urandom(size * 3 // 4 - 2000)).replace(b"\n", b"\r\n")
    return (b"From: a@example.test\r\nTo: b@example.test\r\nSubject: large %d\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
            b"--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=big.bin\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" % i + payload + b"\r\n--b--\r\n")


@pytest.mark.skipif(sanitized_host(), reason="measures the system allocator; this host runs on a sanitizer's")
def test_an_idle_host_gives_back_what_parsing_large_mail_took(host, catcher):
    """24 messages of 12.9 MB from 8 clients at once, so their parses run on
    several threads of the blocking pool, each opened once."""
    messages = [large_message(i) for i in range(24)]
    start = rss_bytes(host.proc.pid)
    ids = []

    def send(indexes):
        for i in indexes:
            ids.append(catcher.send(messages[i]))

    clients = [threading.Thread(target=send, args=(range(c, 24, 8),)) for c in range(8)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    assert len(ids) == 24
    for message_id in ids:
        assert len(host.call("mail_catcher_get", {"id": message_id})["attachments"]) == 1
    # Idle: the resident size settles (a generous deadline, no fixed wait).
    last, deadline = rss_bytes(host.proc.pid), time.monotonic() + 30
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = rss_bytes(host.proc.pid)
        if now < 500 * 1024 * 1024 and abs(now - last) < 1024 * 1024:
            break
        last = now
    assert rss_bytes(host.proc.pid) < 500 * 1024 * 1024
    # Loosely: the idle host ends near its start size.
    assert rss_bytes(host.proc.pid) - start < 150 * 1024 * 1024, (start >> 20, rss_bytes(host.proc.pid) >> 20)


@pytest.mark.parametrize("command, args", [
    ("mail_catcher_save_raw", {}),
    ("mail_catcher_save_attachment", {"index": 0}),
])
def test_a_save_path_holding_nul_is_refused_and_writes_nothing(host, catcher, tmp_path, command, args):
    message = mime("", [("Content-Type: text/plain", "hello"),
                        ("Content-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt", "payload")])
    message_id = catcher.send(message)
    (tmp_path / "out").mkdir()
    target = tmp_path / "out" / "report.eml"
    target.write_bytes(b"keep me")
    with pytest.raises(HostError) as refused:
        host.call(command, {"id": message_id, "path": str(target) + "\u0000.txt", **args})
    assert refused.value.value == "path must not contain a NUL character"
    assert target.read_bytes() == b"keep me" and sorted(p.name for p in target.parent.iterdir()) == ["report.eml"]
