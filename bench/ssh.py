#!/usr/bin/python3
"""SSH terminals and commands through zolvet-host against a private sshd on
127.0.0.1, beside OpenSSH's own client.

(a) `commands` sequential ssh_term_exec of `true` on one cached session, vs
    `ssh` multiplexed over one ControlMaster to the same sshd;
(b) `mib` MiB of terminal output through "ssh-term-output" events, vs
    `ssh -tt` writing into /dev/null; with the host's peak RSS;
(c) the host's CPU while `idle` terminals sit idle for 10 seconds.
One run each, alternating, median of `rounds`.

usage: bench/ssh.py <path to zolvet-host> [commands=1000] [mib=256] [idle=50] [rounds=5]
Needs the test user made by scripts/install-deps.sh --tests (run as root).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ["ZOLVET_HOST"] = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
import conftest  # noqa: E402
from ftp_fixtures import SSH_USER, Sshd, accept_next_prompt  # noqa: E402
from vault_fixtures import PASSPHRASE, bootstrap  # noqa: E402


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    commands, mib, idle, rounds = (int(a) for a in (sys.argv[2:] + ["1000", "256", "50", "5"][len(sys.argv) - 2:])[:4])
    work = Path(tempfile.mkdtemp(prefix="zolvet-bench-ssh-"))
    sshd = Sshd(work / "sshd")
    host = conftest.Host(work / "home")
    try:
        bootstrap(host)
        host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=60)
        data = {"host": "127.0.0.1", "port": sshd.port, "username": SSH_USER, "privateKey": sshd.key}
        conn = host.call("vault_put_item", {"item": {"type": "sftp", "name": "bench", "data": data}})["id"]
        call = host.send("ssh_term_open", {"connId": conn, "cols": 80, "rows": 24})
        accept_next_prompt(host, sshd)
        first = host.answer(call)["ok"]["termId"]
        host.call("ssh_term_close", {"termId": first})
        key = work / "user_key"
        key.write_text(sshd.key)
        key.chmod(0o600)
        ssh = ["ssh", "-F", "/dev/null", "-i", str(key), "-p", str(sshd.port), "-o", "StrictHostKeyChecking=no",
               "-o", f"UserKnownHostsFile={work / 'known'}", "-o", "BatchMode=yes",
               "-o", "ControlMaster=auto", "-o", f"ControlPath={work / 'mux'}", "-o", "ControlPersist=60",
               f"{SSH_USER}@127.0.0.1"]
        subprocess.run(ssh + ["true"], check=True)
        host.call("ssh_term_exec", {"connId": conn, "command": "true"}, timeout=60)  # caches the session

        ours, theirs = [], []
        for _ in range(rounds):
            t = time.perf_counter()
            for _ in range(commands):
                host.call("ssh_term_exec", {"connId": conn, "command": "true"}, timeout=60)
            ours.append(time.perf_counter() - t)
            t = time.perf_counter()
            for _ in range(commands):
                subprocess.run(ssh + ["true"], check=True)
            theirs.append(time.perf_counter() - t)
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"(a) {commands} commands: zolvet {a:.3f} s, ssh mux {b:.3f} s, ratio {a / b:.3f} (goal <= 0.5)")

        # The echo of the typed line holds 'DO''NE', never the end mark itself.
        program = f"stty -echo; head -c {mib}M /dev/zero | tr '\\0' a; printf 'DO''NE'\n"
        ours, theirs = [], []
        for _ in range(rounds):
            call = host.send("ssh_term_open", {"connId": conn, "cols": 80, "rows": 24})
            tid = host.answer(call)["ok"]["termId"]
            t = time.perf_counter()
            host.call("ssh_term_write", {"termId": tid, "data": program})
            tail = ""
            while "DONE" not in tail:
                ev = host.wait_event("ssh-term-output", lambda p: p["id"] == tid, timeout=120)
                tail = (tail + ev["payload"]["data"])[-8:]
            ours.append(time.perf_counter() - t)
            host.call("ssh_term_close", {"termId": tid})
            host.wait_event("ssh-term-exit", lambda p: p["id"] == tid, timeout=60)
            t = time.perf_counter()
            subprocess.run(ssh + ["-tt", f"head -c {mib}M /dev/zero | tr '\\0' a"], stdout=subprocess.DEVNULL,
                           check=True)
            theirs.append(time.perf_counter() - t)
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"(b) {mib} MiB output: zolvet {a:.3f} s, ssh -tt {b:.3f} s, throughput ratio {b / a:.3f} "
              f"(goal >= 0.6), host peak RSS {peak_rss_mib(host.proc.pid):.1f} MiB")

        terms = []
        for _ in range(idle):
            call = host.send("ssh_term_open", {"connId": conn, "cols": 80, "rows": 24})
            terms.append(host.answer(call, timeout=60)["ok"]["termId"])
        time.sleep(3)  # the shells' first prompts settle
        before, t = cpu_seconds(host.proc.pid), time.perf_counter()
        time.sleep(10)
        share = (cpu_seconds(host.proc.pid) - before) / (time.perf_counter() - t) * 100
        print(f"(c) {idle} idle terminals: {share:.2f} % of a core (goal < 1 %)")
        for tid in terms:
            host.call("ssh_term_close", {"termId": tid})
    finally:
        host.close()
        sshd.stop()
        subprocess.run(["rm", "-rf", str(work)])


if __name__ == "__main__":
    main()
