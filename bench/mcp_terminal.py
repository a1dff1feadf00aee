#!/usr/bin/python3
"""The terminal audit log read through zolvet-host against jq: mcp_terminal_audit
(limit 500) over two full 1 MiB generations, beside `jq -s` sorting the same
lines by `at`. Goal: at least 3x faster. Alternating rounds, medians.

The other figure of the terminal guard (an approved `true` from
mcp_terminal_respond to completed, beside ssh over a ControlMaster) needs the
MCP server's start and endpoint and is not measured here.

usage: bench/mcp_terminal.py <path to zolvet-host> [rounds]
"""
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_host import TimedHost  # noqa: E402


def generation(start, limit=1_048_576):
    """Decision and outcome lines alternating, until the file passes 1 MiB."""
    lines, size, i = [], 0, start
    while size < limit:
        approval = f"{i:08x}-0000-4000-8000-000000000000"
        if i % 2 == 0:
            record = {"kind": "decision", "at": 1_700_000_000_000 + i, "approvalId": approval, "connId": "c1",
                      "connName": "Box", "host": "10.0.0.5", "username": "deploy", "port": 22,
                      "command": f"systemctl status app-{i}", "decision": "approved", "serverPort": 8762,
                      "runMode": "background"}
        else:
            record = {"kind": "outcome", "at": 1_700_000_000_000 + i, "approvalId": approval, "connId": "",
                      "connName": "", "host": "", "username": "", "port": 0, "command": "", "decision": "",
                      "outcome": "completed", "exitCode": 0, "durationMs": 40, "stdoutBytes": 120,
                      "stderrBytes": 0, "serverPort": 8762}
        text = json.dumps(record, separators=(",", ":"))
        lines.append(text)
        size += len(text) + 1
        i += 1
    return "\n".join(lines) + "\n", i


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    with tempfile.TemporaryDirectory() as tmp:
        home = Path(tmp)
        host = TimedHost(binary, home)
        host.call("mcp_terminal_audit", {})  # creates the account folder
        folder = host.data / "users" / "_local" / "mcp"
        folder.mkdir(parents=True, exist_ok=True)
        older, next_at = generation(0)
        current, _ = generation(next_at)
        (folder / "terminal-audit.1.jsonl").write_text(older)
        (folder / "terminal-audit.jsonl").write_text(current)
        files = [str(folder / "terminal-audit.1.jsonl"), str(folder / "terminal-audit.jsonl")]
        ours, theirs = [], []
        for _ in range(rounds):
            elapsed, line = host.call("mcp_terminal_audit", {"limit": 500})
            assert b'"ok"' in line
            ours.append(elapsed)
            started = time.perf_counter()
            subprocess.run(["jq", "-s", "-c", "sort_by(-.at)", *files], check=True, stdout=subprocess.DEVNULL)
            theirs.append(time.perf_counter() - started)
        host.close()
    a, b = statistics.median(ours), statistics.median(theirs)
    print(f"mcp_terminal_audit over 2 x 1 MiB: {a * 1000:.1f} ms; jq -s sort_by(at): {b * 1000:.1f} ms; "
          f"jq / ours = {b / a:.2f}x (goal >= 3x)")


if __name__ == "__main__":
    main()
