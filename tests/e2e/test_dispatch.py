"""The command surface as the interface sees it through zolvet-host."""
import json
import signal
import time


def test_deep_link_take_pending_answers_an_empty_list(host):
    assert host.call("deep_link_take_pending") == []


def test_unknown_names_are_answered_with_the_name_as_received(host):
    for name in ["Vault_Unlock", "vault_unlock ", "vault_", ""]:
        assert host.error_of(name) == f"Command {name} not found"


def test_invalid_line_does_not_stop_the_host(host):
    host.send_raw("{not json")
    host.send_raw('{"id": 901, "id": 902}')  # answered under 901, apart from the call below
    assert host.call("deep_link_take_pending") == []


def test_exits_cleanly_at_end_of_input_and_on_sigterm(start_host, tmp_path):
    h = start_host()
    assert h.call("deep_link_take_pending") == []
    assert h.close() == 0

    h2 = start_host(home=tmp_path / "second")
    assert h2.call("deep_link_take_pending") == []
    h2.proc.send_signal(signal.SIGTERM)
    assert h2.proc.wait(10) == 0
