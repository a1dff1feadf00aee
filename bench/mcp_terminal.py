#!/usr/bin/python3
"""The terminal guard through zolvet-host, two figures, medians of alternating
rounds:
(a) an approved `true` from mcp_terminal_respond to its outcome on the cached
    exec session, beside `ssh` running `true` over a ControlMaster connection;
    goal at most 1.5x;
(b) mcp_terminal_audit (limit 500) over two full 1 MiB generations, beside
    `jq -s` sorting the same lines by `at`; goal at least 3x faster.
(a) needs OpenSSH's sshd and the test user of scripts/install-deps.sh --tests.

usage: /usr/bin/python3 bench/mcp_terminal.py <path to a Release zolvet-host> [rounds]
"""
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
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


def respond_to_outcome(binary, rounds):
    """(ours, ssh) medians in seconds for figure (a)."""
    import os
    os.environ["ZOLVET_HOST"] = binary
    from conftest import Host
    from ftp_fixtures import SSH_USER, Sshd, accept_next_prompt
    from mcp_endpoint_fixtures import plant_account, raw_exchange, request_bytes, settings_path, wait_listening
    from http_fixtures import free_port
    from vault_fixtures import PASSPHRASE, bootstrap
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        sshd = Sshd(tmp / "sshd")
        port = free_port()
        plant_account(tmp / "home", port)
        settings = json.loads(settings_path(tmp / "home").read_text())
        settings.update({"destructive": True, "capabilities": {"terminal": {"read": True, "write": True}},
                         "terminalVisibleTab": False})
        settings_path(tmp / "home").write_text(json.dumps(settings))
        host = Host(tmp / "home")
        try:
            wait_listening(port, host)
            bootstrap(host)
            host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
            item = host.call("vault_put_item", {"item": {"type": "sftp", "name": "b", "data": {
                "host": "127.0.0.1", "port": sshd.port, "username": SSH_USER, "privateKey": sshd.key}}})["id"]
            call = host.send("ssh_term_open", {"connId": item, "cols": 80, "rows": 24})
            accept_next_prompt(host, sshd)
            host.call("ssh_term_close", {"termId": host.answer(call)["ok"]["termId"]})
            host.call("mcp_terminal_allowlist_set", {"connections": [{"id": item, "name": "b"}]})

            def tool(name, arguments, call_id=[10]):
                call_id[0] += 1
                body = {"jsonrpc": "2.0", "id": call_id[0], "method": "tools/call",
                        "params": {"name": name, "arguments": arguments}}
                return raw_exchange(port, request_bytes(port, body)).json()["result"]["structuredContent"]

            def ours():
                approval = tool("terminal_run_command", {"connId": item, "command": "true"})["approvalId"]
                started = time.perf_counter()
                host.call("mcp_terminal_respond", {"approvalId": approval, "approve": True, "visible": False})
                while not any(e["approvalId"] == approval and "outcome" in e
                              for e in host.call("mcp_terminal_audit", {"limit": 5})["entries"]):
                    pass
                return time.perf_counter() - started

            key = tmp / "key"
            key.write_text(sshd.key)
            key.chmod(0o600)
            control = tmp / "cm"
            base = ["ssh", "-i", str(key), "-p", str(sshd.port), "-o", "StrictHostKeyChecking=no",
                    "-o", f"UserKnownHostsFile={tmp / 'kh'}", "-o", f"ControlPath={control}", f"{SSH_USER}@127.0.0.1"]
            subprocess.run(base[:-1] + ["-o", "ControlMaster=yes", "-o", "ControlPersist=120", "-fN", base[-1]],
                           check=True)

            def theirs():
                started = time.perf_counter()
                subprocess.run(base + ["true"], check=True)
                return time.perf_counter() - started

            ours()  # the first run opens and caches the session
            a, b = [], []
            for _ in range(rounds):
                a.append(ours())
                b.append(theirs())
            subprocess.run(base[:-1] + ["-O", "exit", base[-1]], stderr=subprocess.DEVNULL)
            return statistics.median(a), statistics.median(b)
        finally:
            host.close()
            sshd.stop()


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    a, b = respond_to_outcome(binary, rounds)
    print(f"respond to outcome of `true`: {a * 1000:.1f} ms; ssh over a ControlMaster: {b * 1000:.1f} ms; "
          f"ours / ssh = {a / b:.2f}x (goal <= 1.5x)")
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
