"""Two writes of one stored value, written back to back in one write, leave
the later one: a secure-storage key, a workspace preference, and the MCP
settings file written by two different commands."""
import pytest

from test_file_writes import WRITERS
from test_ordered_calls import answers, send_together
from vault_fixtures import PASSPHRASE, unlocked_vault  # noqa: F401

ROUNDS = 100


@pytest.mark.parametrize("store", ["secure_storage", "workspace_pref"])
def test_two_writes_of_one_key_sent_together_keep_the_later_value(request, store):
    if store == "secure_storage":
        h = request.getfixturevalue("unlocked_vault")
        ref = {"extensionId": "ext", "key": "k"}
        write, read = "secure_storage_set", "secure_storage_get"
    else:
        h = request.getfixturevalue("host")
        ref = {"workspaceId": "w", "key": "k"}
        write, read = "workspace_db_set_pref", "workspace_db_get_pref"
    for round_no in range(ROUNDS):
        first, second = f"a{round_no}", f"b{round_no}"
        answers(h, send_together(h, (write, {**ref, "value": first}), (write, {**ref, "value": second})))
        assert h.call(read, ref) == second, round_no


def test_a_secure_storage_write_sent_before_a_lock_is_made_while_the_vault_is_open(unlocked_vault):
    h = unlocked_vault
    ref = {"extensionId": "ext", "key": "k"}
    for round_no in range(10):
        value = f"v{round_no}"
        ids = send_together(h, ("secure_storage_set", {**ref, "value": value}), ("vault_lock", None))
        set_answer = h.answer(ids[0])
        assert "ok" in set_answer, (round_no, set_answer)
        answers(h, ids[1:])
        assert h.error_of("secure_storage_get", ref) == "vault_locked"
        h.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
        assert h.call("secure_storage_get", ref) == value, round_no


@pytest.mark.parametrize("cmd,args,name", WRITERS, ids=[w[0] for w in WRITERS])
def test_two_saves_of_one_file_sent_together_leave_the_later_text(host, tmp_path, cmd, args, name):
    for round_no in range(ROUNDS // 2):
        first, second = f"first-{round_no}", f"second-{round_no}"
        answers(host, send_together(host, (cmd, args(tmp_path, first)), (cmd, args(tmp_path, second))))
        target = next(p for p in tmp_path.rglob(name) if p.is_file())
        text = target.read_text()
        assert second in text and first not in text, (round_no, text)
