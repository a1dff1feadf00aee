"""Input larger than an SSH channel's window arrives whole through SSH
terminals, also several at once into terminals in line mode with echo off,
where the server answers every write to the terminal with a message as long
as the write (a backlog there would come back larger than libssh2 reads)."""
import hashlib
import time

from ftp_fixtures import accept_next_prompt, sshd  # noqa: F401
from test_ssh_term import Screen, put, stored, vault  # noqa: F401

SIZE = 4 * 1024 * 1024
LINE = "a" * 1023 + "\n"  # the PTY's line discipline takes lines of at most 4095 bytes
PASTE = LINE * (SIZE // len(LINE))
DIGEST = hashlib.sha256(PASTE.encode()).hexdigest()


def test_pastes_larger_than_the_window_arrive_whole_at_once(vault, sshd):
    item = put(vault, stored(sshd))
    terms = []
    for i in range(4):
        call = vault.send("ssh_term_open", {"connId": item, "cols": 80, "rows": 24})
        if i == 0:
            accept_next_prompt(vault, sshd)
        msg = vault.answer(call)
        assert "ok" in msg, msg
        terms.append(msg["ok"]["termId"])
    screens = [Screen(vault, tid) for tid in terms]
    for tid, screen in zip(terms, screens):
        vault.call("ssh_term_write", {"termId": tid, "data": "stty -echo; echo E$((1+1))\n"})
        screen.until("E2\r\n")
    # The reader starts late, so input piles up on the server meanwhile.
    for tid in terms:
        vault.call("ssh_term_write", {"termId": tid, "data": f"sleep 2; head -c {SIZE} | sha256sum\n"})
    for tid in terms:
        vault.call("ssh_term_write", {"termId": tid, "data": PASTE}, timeout=60)
    for screen in screens:
        screen.until(DIGEST, timeout=180)
    assert vault.events("ssh-term-exit") == []


def test_paste_into_a_terminal_that_neither_echoes_nor_reports(vault, sshd):
    # Raw mode with echo off: the server sends nothing back while the input
    # is read, and the paste must not wait for a report that never comes.
    item = put(vault, stored(sshd))
    call = vault.send("ssh_term_open", {"connId": item, "cols": 80, "rows": 24})
    accept_next_prompt(vault, sshd)
    tid = vault.answer(call)["ok"]["termId"]
    screen = Screen(vault, tid)
    size = 1024 * 1024
    vault.call("ssh_term_write", {"termId": tid, "data": "stty raw -echo; echo R$((1+1))\n"})
    screen.until("R2")
    # The shell has read the whole line once G2 shows; the paste is head's.
    vault.call("ssh_term_write", {"termId": tid, "data": f"echo G$((1+1)); sleep 1; head -c {size} | sha256sum\n"})
    screen.until("G2")
    paste = "b" * size
    vault.call("ssh_term_write", {"termId": tid, "data": paste}, timeout=60)
    screen.until(hashlib.sha256(paste.encode()).hexdigest(), timeout=120)
    assert vault.events("ssh-term-exit") == []


def open_terminal(vault, sshd):
    item = put(vault, stored(sshd))
    call = vault.send("ssh_term_open", {"connId": item, "cols": 80, "rows": 24})
    accept_next_prompt(vault, sshd)
    tid = vault.answer(call)["ok"]["termId"]
    return tid, Screen(vault, tid)


def test_close_ends_a_terminal_whose_paste_waits(vault, sshd):
    tid, screen = open_terminal(vault, sshd)
    vault.call("ssh_term_write", {"termId": tid, "data": "echo W$((1+1)); sleep 300\n"})
    screen.until("W2")
    # The program reads nothing: the paste's lines fill the terminal and the
    # channel, and the rest waits for room that never comes.
    vault.call("ssh_term_write", {"termId": tid, "data": PASTE})
    assert vault.call("ssh_term_close", {"termId": tid}) is None
    ev = vault.wait_event("ssh-term-exit", lambda p: p["id"] == tid, timeout=60)
    assert ev["payload"]["error"] is None
    assert vault.error_of("ssh_term_write", {"termId": tid, "data": "x"}) == f"terminal not found: {tid}"


def test_a_paste_whose_pieces_start_with_carriage_returns_is_not_held(vault, sshd):
    # OpenSSH's server reports no write to a terminal in line mode with echo
    # off that begins with a carriage return. The paste's first 8 KiB are
    # reported (their lines end in CR); after them every line starts with
    # one, so every 8 KiB piece would too unless the pieces are cut around
    # them, and the pacer would wait for a report that never comes (its
    # quiet time, 5 s). Cut around them, nothing waits.
    tid, screen = open_terminal(vault, sshd)
    size = 256 * 1024
    vault.call("ssh_term_write", {"termId": tid, "data": f"stty -echo; echo C$((1+1)); head -c {size} | wc -c | sed s/^/N=/\n"})
    screen.until("C2")
    paste = ("b" * 1023 + "\r") * 8 + ("\r" + "a" * 1023) * (size // 1024 - 8) + "\r"
    start = time.monotonic()
    vault.call("ssh_term_write", {"termId": tid, "data": paste})
    screen.until(f"N={size}", timeout=120)
    assert time.monotonic() - start < 5
    assert vault.events("ssh-term-exit") == []


def test_writes_that_begin_with_carriage_returns_arrive_whole_and_unheld(vault, sshd):
    # Each write begins with a carriage return, as its lines do: the server
    # reports none of its own writes that start at one, which may be all of
    # them once the terminal takes bytes in steps that end at a line. The
    # first line is reported, so the server is known to report.
    tid, screen = open_terminal(vault, sshd)
    vault.call("ssh_term_write", {"termId": tid, "data":
               "stty -echo; f=$(mktemp); echo C$((1+1)); cat > $f; sha256sum < $f | sed s/^/H=/; rm $f\n"})
    screen.until("C2")
    writes = [("b" * 63 + "\r") * 16] + [("\r" + "a" * 63) * 512] * 2 + ["\r"]
    start = time.monotonic()
    for data in writes:
        vault.call("ssh_term_write", {"termId": tid, "data": data})
    vault.call("ssh_term_write", {"termId": tid, "data": "\x04"})
    arrived = "".join(writes).replace("\r", "\n").encode()  # the terminal turns CR into NL
    screen.until("H=" + hashlib.sha256(arrived).hexdigest(), timeout=120)
    assert time.monotonic() - start < 5  # a wait for a report that never comes lasts 5 s
    assert vault.events("ssh-term-exit") == []
