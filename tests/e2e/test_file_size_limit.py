"""Under a file-size limit (ulimit -f) a write past it fails as on a full
disk: the call that wrote answers an error and the host goes on."""
import base64
import os

import pytest

import conftest
from http_fixtures import certs, nginx, request  # noqa: F401

LIMIT = 2 * 1024 * 1024


@pytest.fixture
def limited_host(start_host, tmp_path, monkeypatch):
    # Python ignores SIGXFSZ itself: the wrapper gives the host the default
    # disposition back, as a shell's `ulimit -f 2048` would leave it.
    wrapper = tmp_path / "host-limited-files.py"
    wrapper.write_text("#!/usr/bin/python3\nimport os, resource, signal, sys\n"
                       "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
                       "hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]\n"
                       f"resource.setrlimit(resource.RLIMIT_FSIZE, ({LIMIT}, hard))\n"
                       f"os.execv({conftest.HOST!r}, [{conftest.HOST!r}, *sys.argv[1:]])\n")
    wrapper.chmod(0o755)
    monkeypatch.setattr(conftest, "HOST", str(wrapper))
    return start_host()


def still_answers(host):
    assert host.call("workspace_db_get_pref", {"workspaceId": "w", "key": "small"}) is None
    assert host.proc.poll() is None


def test_a_body_that_cannot_be_spooled_is_answered_as_on_a_full_disk(limited_host, nginx):
    body = os.urandom(6 * 1024 * 1024)
    (nginx.root / "six.bin").write_bytes(body)
    answer = limited_host.answer(limited_host.send("send_http_request",
                                                   {"request": request(nginx.url("/six.bin"))}))
    # The spool file cannot hold it: the body comes back in the answer.
    assert base64.b64decode(answer["ok"]["data_base64"]) == body
    assert answer["ok"]["temp_file"] is None
    still_answers(limited_host)


def test_a_database_write_past_the_limit_fails_the_call_only(limited_host):
    answer = limited_host.answer(limited_host.send(
        "workspace_db_set_pref", {"workspaceId": "w", "key": "big", "value": "x" * (3 * 1024 * 1024)}))
    assert "err" in answer, answer
    still_answers(limited_host)
