"""Forgetting a saved SSH host key through zolvet-host against OpenSSH's sshd:
the entry goes, and no SFTP session to that server outlives it."""
import json

from ftp_fixtures import accept_next_prompt, sshd  # noqa: F401


def known_hosts_file(host):
    return host.data_dir / "users" / "_local" / "ssh" / "known_hosts.json"


def connect_trusting(host, sshd, conn_id):
    call = host.send("ftp_connect", sshd.connect_args(conn_id=conn_id))
    accept_next_prompt(host, sshd)
    msg = host.answer(call)
    assert "ok" in msg, msg


def listing_error(host, conn_id, sshd):
    return host.error_of("ftp_list_dir", {"connId": conn_id, "path": str(sshd.root)})


def test_remove_forgets_the_key_and_closes_sessions(host, sshd):
    connect_trusting(host, sshd, "s1")
    assert len(host.call("ssh_known_hosts_list")) == 1

    # The host is normalised as the store normalises it.
    assert host.call("ssh_known_hosts_remove", {"host": " [127.0.0.1] ", "port": sshd.port}) is True
    assert host.call("ssh_known_hosts_list") == []
    assert listing_error(host, "s1", sshd) == "not connected: s1"

    # The key is unknown again: the next connect asks.
    connect_trusting(host, sshd, "s2")
    # An entry that is already gone answers false, yet the sessions still close.
    known_hosts_file(host).write_text(json.dumps({"v": 1, "hosts": []}))
    assert host.call("ssh_known_hosts_remove", {"host": "127.0.0.1", "port": sshd.port}) is False
    assert listing_error(host, "s2", sshd) == "not connected: s2"


def test_failed_removal_changes_nothing(host, sshd):
    connect_trusting(host, sshd, "s1")
    before = known_hosts_file(host).read_text()
    for port in [65536, "22", -1]:
        assert host.error_of("ssh_known_hosts_remove", {"host": "127.0.0.1", "port": port})
    assert known_hosts_file(host).read_text() == before

    # A store of a newer format is not rewritten and no session is closed.
    known_hosts_file(host).write_text(json.dumps({"v": 9, "hosts": []}))
    err = host.error_of("ssh_known_hosts_remove", {"host": "127.0.0.1", "port": sshd.port})
    assert "newer" in err, err
    assert json.loads(known_hosts_file(host).read_text())["v"] == 9
    assert host.call("ftp_list_dir", {"connId": "s1", "path": str(sshd.root)}) is not None
