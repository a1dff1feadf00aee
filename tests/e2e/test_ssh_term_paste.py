"""Input larger than an SSH channel's window arrives whole through an SSH
terminal. Runs alone (RUN_SERIAL in tests/CMakeLists.txt): libssh2 (1.11.1 as 1.10)
misreads the incoming stream now and then while a large write waits for
window space on an oversubscribed machine, and the terminal then ends with
"[Session(-41)] ..."; the README says so."""
import hashlib

from ftp_fixtures import sshd  # noqa: F401
from test_ssh_term import Screen, open_trusting, put, stored, vault  # noqa: F401


def test_paste_larger_than_the_window_arrives_whole(vault, sshd):
    item = put(vault, stored(sshd))
    tid = open_trusting(vault, sshd, item)
    screen = Screen(vault, tid)
    vault.call("ssh_term_write", {"termId": tid, "data": "stty -echo; echo E$((1+1))\n"})
    screen.until("E2\r\n")
    size = 4 * 1024 * 1024
    vault.call("ssh_term_write", {"termId": tid, "data": "sleep 2; head -c 4194304 | sha256sum\n"})
    line = "a" * 1023 + "\n"  # the PTY's line discipline takes lines of at most 4095 bytes
    paste = line * (size // len(line))
    vault.call("ssh_term_write", {"termId": tid, "data": paste}, timeout=60)
    digest = hashlib.sha256(paste.encode()).hexdigest()
    screen.until(digest, timeout=120)
    assert vault.events("ssh-term-exit") == []
