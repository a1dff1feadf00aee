#!/usr/bin/python3
"""chat_cache_reconcile through zolvet-host against the sqlite3 command line
running the same transaction, side by side in one run.

Both sides start from a channel already holding the cap of 500 messages and
store a page of the next 500 (a page of the channel's newest messages with a
known tip), so every round runs the span deletion with 500 kept uids, 500
upserts, the expiry purge and the eviction of the 500 oldest rows:

  host:    the chat_cache_reconcile call, from sending the line to the end of
           the answer line (decoding, the account database lock, the
           transaction);
  sqlite3: `sqlite3 <copy of the database>` reading the same statements with
           the values written in, in one BEGIN ... COMMIT (process start
           included, as a script would pay it).

Each side runs `rounds` times, alternating, and the medians are compared.

usage: bench/chat_cache_reconcile.py <path to zolvet-host, Release build> [rounds]
"""
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from bench_host import TimedHost as Host  # noqa: E402

ACCOUNT = "u-bench"
CHANNEL = "general"
PAGE = 500


def message(seq: int) -> dict:
    uid = f"msg-{seq:08d}"
    return {"uid": uid, "id": 1_000_000 + seq, "serverSeq": seq,
            "data": {"uid": uid, "author": "someone", "text": f"message number {seq} of the benchmark channel",
                     "reactions": [{"emoji": "+1", "count": seq % 5}], "createdAt": 1_700_000_000_000 + seq}}


def page(first_seq: int) -> list:
    return [message(s) for s in range(first_seq, first_seq + PAGE)]


def quote(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def reconcile_sql(messages: list, tip: int, now_ms: int) -> str:
    lo = min(m["serverSeq"] for m in messages)
    hi = max(max(m["serverSeq"] for m in messages), tip)
    keep = ",".join(quote(m["uid"]) for m in messages)
    lines = ["PRAGMA synchronous = NORMAL;", "BEGIN;",
             f"DELETE FROM chat_message_cache WHERE account_id = {quote(ACCOUNT)} AND channel_id = {quote(CHANNEL)} "
             f"AND server_seq BETWEEN {lo} AND {hi} AND uid NOT IN ({keep});"]
    for m in messages:
        data = json.dumps(m["data"], separators=(",", ":"), ensure_ascii=False)
        lines.append(
            "INSERT INTO chat_message_cache (account_id, channel_id, uid, id, server_seq, data, expires_at, cached_at) "
            f"VALUES ({quote(ACCOUNT)}, {quote(CHANNEL)}, {quote(m['uid'])}, {m['id']}, {m['serverSeq']}, "
            f"{quote(data)}, NULL, {now_ms}) ON CONFLICT (account_id, channel_id, uid) DO UPDATE SET "
            "id = excluded.id, server_seq = excluded.server_seq, data = excluded.data, "
            "expires_at = excluded.expires_at, cached_at = excluded.cached_at;")
    lines.append(f"DELETE FROM chat_message_cache WHERE expires_at IS NOT NULL AND expires_at <= {now_ms};")
    lines.append(
        f"DELETE FROM chat_message_cache WHERE account_id = {quote(ACCOUNT)} AND channel_id = {quote(CHANNEL)} "
        "AND server_seq NOT IN (SELECT server_seq FROM chat_message_cache "
        f"WHERE account_id = {quote(ACCOUNT)} AND channel_id = {quote(CHANNEL)} ORDER BY server_seq DESC LIMIT 500);")
    lines.append("COMMIT;")
    return "\n".join(lines)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    with tempfile.TemporaryDirectory() as tmp:
        home = Path(tmp)
        data = home / "data" / "com.zolvet.app"
        account_dir = data / "users" / ACCOUNT
        account_dir.mkdir(parents=True)
        (account_dir / "zolvet.db").write_bytes(b"")
        (data / "device.json").write_text(json.dumps({"lastUserId": ACCOUNT}))

        host = Host(binary, home)
        base = {"accountId": ACCOUNT, "channelId": CHANNEL}
        host.call_ok("chat_cache_reconcile", {**base, "messages": page(1)})  # fill the channel to the cap

        # The tool's side: a consistent copy of the account database with the
        # same full channel, in WAL mode as the host keeps it.
        tool_db = home / "tool.db"
        subprocess.run(["sqlite3", str(account_dir / "zolvet.db"), f".backup '{tool_db}'"], check=True)
        subprocess.run(["sqlite3", str(tool_db), "PRAGMA journal_mode = WAL;"], check=True, capture_output=True)

        host_times, tool_times = [], []
        next_seq = 1 + PAGE
        for _ in range(rounds):
            messages = page(next_seq)
            tip = next_seq + PAGE - 1
            elapsed, _ = host.call_ok("chat_cache_reconcile", {**base, "messages": messages, "reachesTip": True,
                                                            "knownTip": tip})
            host_times.append(elapsed)

            script = reconcile_sql(messages, tip, int(time.time() * 1000))
            started = time.perf_counter()
            subprocess.run(["sqlite3", str(tool_db)], input=script.encode(), check=True)
            tool_times.append(time.perf_counter() - started)
            next_seq += PAGE

        loaded = host.call_ok("chat_cache_load", {**base, "limit": 1000})[1]["messages"]
        host.close()
        tool_rows = subprocess.run(["sqlite3", str(tool_db), "SELECT COUNT(*) FROM chat_message_cache"],
                                   check=True, capture_output=True, text=True).stdout.strip()
        assert len(loaded) == 500 and loaded[-1]["uid"] == message(next_seq - 1)["uid"], "host kept the wrong rows"
        assert tool_rows == "500", f"the tool kept {tool_rows} rows"

    host_median = statistics.median(host_times) * 1000
    tool_median = statistics.median(tool_times) * 1000
    print(f"chat_cache_reconcile, 500-message page into a full channel, {rounds} rounds")
    print(f"  zolvet-host: median {host_median:.2f} ms")
    print(f"  sqlite3:     median {tool_median:.2f} ms")
    print(f"  ratio host/sqlite3: {host_median / tool_median:.2f} (goal at most 2)")


if __name__ == "__main__":
    main()
