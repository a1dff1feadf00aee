"""The chat message cache through zolvet-host: a signed-in account's
database, argument decoding that fails before anything is written, and the
refusal of another account's calls. Rows are checked with the sqlite3 tool."""
import shutil
import subprocess
import time
from pathlib import Path

import pytest

SQLITE = shutil.which("sqlite3")
pytestmark = pytest.mark.skipif(SQLITE is None, reason="sqlite3 tool not installed")

ACCOUNT = "u-42"
TARGET_CHANGED = (
    "sync db target changed mid-operation (account switch raced a legacy-workspace migration) — aborting rather "
    "than risk writing into the wrong account's database")


def sql(db: Path, statement: str) -> str:
    out = subprocess.run([SQLITE, str(db), statement], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def signed_in_host(start_host, home: Path):
    data = home / "data" / "com.zolvet.app"
    (data / "users" / ACCOUNT).mkdir(parents=True)
    (data / "users" / ACCOUNT / "zolvet.db").write_bytes(b"")  # the account's database, empty until opened
    (data / "device.json").write_text('{"lastUserId": "%s"}' % ACCOUNT)
    return start_host(home=home), data / "users" / ACCOUNT / "zolvet.db"


def msg(uid, seq, **extra):
    return {"uid": uid, "serverSeq": seq, "data": {"uid": uid, "body": "hi " + uid}, **extra}


def stored(db: Path, channel="c1") -> str:
    return sql(db, f"SELECT group_concat(uid || '@' || server_seq, ' ') FROM "
                   f"(SELECT uid, server_seq FROM chat_message_cache WHERE channel_id = '{channel}' "
                   f"ORDER BY server_seq)")


def test_reconcile_load_delete_clear_and_sweep(start_host, tmp_path):
    host, db = signed_in_host(start_host, tmp_path)
    base = {"accountId": ACCOUNT, "channelId": "c1"}

    assert host.call("chat_cache_reconcile", {**base, "messages": [
        msg("a", 10, id=100), msg("b", 11), msg("c", 12), {"uid": "pending", "data": {}}]}) is None
    # A tip page proves "b" gone and keeps the live arrival that it cannot speak for.
    assert host.call("chat_cache_reconcile", {
        **base, "messages": [msg("a", 10, id=100), msg("d", 13)], "reachesTip": True, "knownTip": 20,
        "exemptUids": ["c"], "unknownKey": 1}) is None
    loaded = host.call("chat_cache_load", {**base, "limit": 10})
    assert loaded == {"messages": [{"uid": u, "body": "hi " + u} for u in ("a", "c", "d")]}
    assert host.call("chat_cache_load", {**base, "limit": 0}) == {"messages": []}

    assert host.call("chat_cache_delete", {**base, "id": 100}) is None
    assert host.call("chat_cache_delete", {**base, "id": 999}) is None
    assert [m["uid"] for m in host.call("chat_cache_load", {**base, "limit": 10})["messages"]] == ["c", "d"]

    past = int(time.time() * 1000) - 1
    host.call("chat_cache_reconcile", {"accountId": ACCOUNT, "channelId": "c2",
                                       "messages": [msg("x", 1), msg("y", 2, expiresAtMs=None)]})
    sql_expire = f"UPDATE chat_message_cache SET expires_at = {past} WHERE uid = 'x'"
    sql(db, sql_expire)
    assert host.call("chat_cache_sweep") == 1
    host.call("chat_cache_clear", {**base, "channelId": None})
    assert host.close() == 0
    assert sql(db, "SELECT COUNT(*) FROM chat_message_cache") == "0"


BAD_RECONCILES = [
    ({"messages": [msg("a", 1), msg("b", 2.5)]},
     "invalid args `messages` for command `chat_cache_reconcile`: invalid type: floating point `2.5`, expected i64"),
    ({"messages": [msg("a", 1)], "reachesTip": True, "knownTip": 1.5},
     "invalid args `knownTip` for command `chat_cache_reconcile`: invalid type: floating point `1.5`, expected i64"),
    ({"messages": [msg("a", 1), msg("b", 18446744073709551615)]},
     "invalid args `messages` for command `chat_cache_reconcile`: invalid value: integer `18446744073709551615`, "
     "expected i64"),
    ({"messages": [{"serverSeq": 1, "data": {}}]},
     "invalid args `messages` for command `chat_cache_reconcile`: missing field `uid`"),
    ({"messages": [{"uid": "a", "serverSeq": 1}]},
     "invalid args `messages` for command `chat_cache_reconcile`: missing field `data`"),
    ({"messages": [msg("a", 1, expiresAtMs="soon")]},
     "invalid args `messages` for command `chat_cache_reconcile`: invalid type: string \"soon\", expected i64"),
]


def test_bad_messages_fail_the_whole_reconcile_before_any_write(start_host, tmp_path):
    host, db = signed_in_host(start_host, tmp_path)
    base = {"accountId": ACCOUNT, "channelId": "c1"}
    host.call("chat_cache_reconcile", {**base, "messages": [msg("old", 1)]})
    for extra, error in BAD_RECONCILES:
        assert host.error_of("chat_cache_reconcile", {**base, "reachesTip": True, "knownTip": 50, **extra}) == error
    assert host.error_of("chat_cache_load", {**base, "limit": -1}) == (
        "invalid args `limit` for command `chat_cache_load`: invalid value: integer `-1`, expected u64")
    assert host.close() == 0
    assert stored(db) == "old@1"


def test_another_accounts_calls_are_refused(start_host, tmp_path):
    host, db = signed_in_host(start_host, tmp_path)
    host.call("chat_cache_reconcile", {"accountId": ACCOUNT, "channelId": "c1", "messages": [msg("a", 1)]})
    for account in ("_local", "u-43", ""):
        args = {"accountId": account, "channelId": "c1"}
        assert host.error_of("chat_cache_load", {**args, "limit": 5}) == TARGET_CHANGED
        assert host.error_of("chat_cache_reconcile", {**args, "messages": [], "reachesTip": True}) == TARGET_CHANGED
        assert host.error_of("chat_cache_delete", {**args, "id": 1}) == TARGET_CHANGED
        assert host.error_of("chat_cache_clear", {"accountId": account}) == TARGET_CHANGED
    assert host.close() == 0
    assert stored(db) == "a@1"
