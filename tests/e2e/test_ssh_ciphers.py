"""Every SSH session offers AES-GCM first where the processor computes AES
(libssh2's own first choice, ChaCha20-Poly1305, it computes in C, which held
SFTP downloads to about half of `sftp get`): the server's own log of the key
exchange names the cipher chosen, for SFTP and for a terminal."""
import re
import subprocess
from pathlib import Path

import pytest

from ftp_fixtures import Sshd, accept_next_prompt

HAS_AES = " aes " in f" {Path('/proc/cpuinfo').read_text()} ".replace("\n", " ")


@pytest.fixture
def logging_sshd(tmp_path):
    # The configuration's own LogLevel comes first, so the level is given on
    # the command line, after sshd's own arguments.
    server = Sshd(tmp_path / "sshd", launcher=["sh", "-c", 'exec "$@" -o LogLevel=DEBUG1', "sh"])
    yield server
    server.stop()


def chosen_ciphers(sshd):
    sshd.proc.terminate()
    try:
        _, err = sshd.proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        sshd.proc.kill()
        _, err = sshd.proc.communicate()
    text = err.decode(errors="replace")
    return re.findall(r"kex: (client->server|server->client) cipher: (\S+)", text)


@pytest.mark.skipif(not HAS_AES, reason="the processor has no AES instructions")
def test_sessions_choose_aes_gcm(host, logging_sshd):
    call = host.send("ftp_connect", logging_sshd.connect_args())
    accept_next_prompt(host, logging_sshd)
    assert "ok" in host.answer(call)
    host.call("ftp_disconnect", {"connId": "s1"})
    # Nothing the session's key exchange made outlives it (libssh2 keeps an
    # AES-GCM session's unused integrity keys; a sanitized host reports them
    # at exit and ends with another status).
    assert host.close() == 0, host.proc.stderr.read()[-3000:]
    chosen = chosen_ciphers(logging_sshd)
    assert chosen and all(cipher == "aes128-gcm@openssh.com" for _, cipher in chosen), chosen
