"""A working day: one zolvet-host driven as a user drives it, for
ZOLVET_WORKING_DAY_SECONDS (a few minutes in CI; an hour or more on demand:
ZOLVET_WORKING_DAY_SECONDS=3600 scripts/test.sh -L working-day).

Sessions of every kind stay open all day: a local terminal, an SSH terminal
and SSH commands on a saved connection (sshd), FTPS (proftpd) and SFTP
(sshd), a PostgreSQL pool, the MCP endpoint with the SDK client calling a
tool that fails and one that succeeds (and one agent holding its session all
day), and the mail catcher. Between rounds
of use the host is left alone for longer than every idle limit it has (the
blocking pool retires idle threads after 10 s) and than the servers' own idle
time-outs, set short here, so each server drops its idle session. The
connection is edited between uses, the vault is locked and unlocked, and the
day ends with an account switch and a tunnel through the fake relay. Every
session keeps working, or its use answers why it cannot (then the next use
heals it); none hangs.

Every step of every round is tried, and the test ends listing each step that
failed, so one fault does not hide the others."""
import json
import os
import smtplib
import subprocess
import sys
import threading
import time
import traceback
from pathlib import Path

import pytest

from conftest import HostError
from ftp_fixtures import SSH_USER, Proftpd, Sshd, accept_next_prompt
from http_fixtures import certs  # noqa: F401
from mcp_endpoint_fixtures import CLIENTS, TOKEN, run_client, start_mcp_host
from postgres_fixtures import postgres  # noqa: F401
from terminal_fixtures import read_output, start_sh
from vault_fixtures import PASSPHRASE, bootstrap

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from fake_cloud import FakeCloud  # noqa: E402
from fake_relay import FakeRelay  # noqa: E402

DAY_SECONDS = float(os.environ.get("ZOLVET_WORKING_DAY_SECONDS", "150"))
# The servers drop a session idle for this long; the host is left idle longer.
SERVER_IDLE = 5
IDLE_GAP = 13  # past the blocking pool's 10 s and every SERVER_IDLE
# A use that answers after this long counts as hung (the longest bound the
# host has for a peer's silence is shorter; a loaded machine is slower).
USE_WAIT = 60
EXT = "com.example.dbm"


class Day:
    """Runs the steps and keeps what failed: (round, step, what happened)."""

    def __init__(self):
        self.failures = []
        self.round = 0

    def step(self, name, fn):
        try:
            fn()
            return True
        except Exception as e:  # every failure of a step is collected, then reported together
            detail = "".join(traceback.format_exception_only(type(e), e)).strip()
            self.failures.append((self.round, name, detail[:600]))
            return False

    def idle(self, seconds=IDLE_GAP):
        time.sleep(seconds)  # the point of the day: time passes with nothing asked


def reported(fn):
    """Runs a use that may fail with a reason: answers ("ok", value) or
    ("error", text). A hang or a non-text error is a fault."""
    try:
        return "ok", fn()
    except HostError as e:
        assert isinstance(e.value, str) and e.value.strip(), f"an error without a reason: {e.value!r}"
        return "error", e.value


@pytest.fixture
def servers(tmp_path, certs):  # noqa: F811
    ftp = Proftpd(tmp_path / "proftpd", certs, extra=f"TimeoutIdle {SERVER_IDLE}\nTimeoutNoTransfer {SERVER_IDLE}")
    ssh = Sshd(tmp_path / "sshd", extra=f"ChannelTimeout *={SERVER_IDLE}s\n"
                                        f"UnusedConnectionTimeout {SERVER_IDLE}s")
    try:
        yield ftp, ssh
    finally:
        ftp.stop()
        ssh.stop()


def test_a_working_day(start_host, tmp_path, servers, postgres, certs):  # noqa: F811
    ftp, ssh = servers
    day = Day()
    host, mcp_port = start_mcp_host(lambda home: start_host(home=home, env={"SSL_CERT_FILE": str(certs.ca)}),
                                    tmp_path / "home")

    # ---- the morning: everything opened once
    bootstrap(host)
    host.call("vault_unlock_with_secret", {"secret": PASSPHRASE}, timeout=USE_WAIT)
    item_data = {"host": "127.0.0.1", "port": ssh.port, "username": SSH_USER, "privateKey": ssh.key}
    item = host.call("vault_put_item", {"item": {"type": "sftp", "name": "box", "data": item_data}})["id"]

    local = start_sh(host)
    ssh_term = {"id": None}

    def open_ssh_term():
        call = host.send("ssh_term_open", {"connId": item, "cols": 80, "rows": 24})
        if not ssh_term.get("trusted"):
            accept_next_prompt(host, ssh)  # once: the key is kept
            ssh_term["trusted"] = True
        msg = host.answer(call, USE_WAIT)
        assert "ok" in msg, msg
        ssh_term["id"] = msg["ok"]["termId"]
        ssh_term["text"] = ""
        ssh_term["opened"] = ssh_term.get("opened", 0) + 1

    open_ssh_term()
    sftp_args = ssh.connect_args(conn_id="sftp")
    # the host key was accepted at the terminal's prompt: no second prompt
    assert host.call("ftp_connect", sftp_args, timeout=USE_WAIT) == {"home": str(ssh.root)}
    assert host.call("ftp_connect", ftp.connect_args(conn_id="ftps"), timeout=USE_WAIT) == {"home": "/"}
    ftp.put("morning.txt", b"m")
    ssh.put("morning.txt", b"m")

    postgres.plain.sql("CREATE DATABASE day", database="postgres")
    postgres.plain.sql(f"ALTER DATABASE day SET idle_session_timeout = '{SERVER_IDLE}s'", database="postgres")
    pg_config = postgres.plain.config(database="day")
    host.call("db_postgres_connect", {"extensionId": EXT, "connId": "pg", "config": pg_config}, timeout=USE_WAIT)

    # An agent that keeps one SDK client (one MCP session) all day, asking
    # nothing between morning and evening: its kept-alive connection goes
    # idle far past the endpoint's 30 s.
    held = subprocess.Popen(["node", str(CLIENTS / "restart_client.mjs"), "http", f"http://127.0.0.1:{mcp_port}/mcp",
                             TOKEN], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=CLIENTS)
    assert json.loads(held.stdout.readline()) == {"ready": True}

    mail_port = host.call("mail_catcher_start", {"port": 0})["port"]
    mails = {"sent": 0}

    # ---- the uses, each as a user makes it
    def use_local():
        n = day.round
        ended = [e["payload"] for e in host.events("terminal-exit") if e["payload"].get("id") == local]
        assert not ended, f"the idle local terminal ended: {ended}"
        host.call("terminal_write", {"id": local, "data": f"echo L{n}-$((40+2))\n"})
        read_output(host, local, rf"L{n}-42", timeout=USE_WAIT)

    def use_ssh_term():
        n = day.round
        ended = host.events("ssh-term-exit")
        mine = [e for e in ended if e["payload"]["id"] == ssh_term["id"]]
        if mine:
            # the server (or a lock) ended it, and the tab was told: a new one opens
            host.wait_event("ssh-term-exit", lambda p: p["id"] == ssh_term["id"], timeout=0)
            open_ssh_term()
        state, value = reported(lambda: host.call("ssh_term_write", {"termId": ssh_term["id"],
                                                                      "data": f"echo S{n}-$((40+2))\n"},
                                                  timeout=USE_WAIT))
        if state == "error":
            open_ssh_term()
            host.call("ssh_term_write", {"termId": ssh_term["id"], "data": f"echo S{n}-$((40+2))\n"},
                      timeout=USE_WAIT)
        deadline = time.monotonic() + USE_WAIT
        while f"S{n}-42" not in ssh_term["text"]:
            ev = host.wait_event("ssh-term-output", lambda p: p["id"] == ssh_term["id"],
                                 timeout=max(0.1, deadline - time.monotonic()))
            ssh_term["text"] += ev["payload"]["data"]

    def use_ssh_exec():
        n = day.round
        out = host.call("ssh_term_exec", {"connId": item, "command": f"echo X{n}"}, timeout=USE_WAIT)
        assert out["stdout"] == f"X{n}\n" and out["exitCode"] == 0, out

    def connect_answering_prompts(args):
        """ftp_connect as the user makes it: a host-key question (another
        account keeps its own known hosts) is answered yes."""
        call = host.send("ftp_connect", args)
        deadline = time.monotonic() + USE_WAIT
        while not host.answered(call):
            try:
                ev = host.wait_event("ssh:host_key_prompt", timeout=0.5)
            except TimeoutError:
                assert time.monotonic() < deadline, "ftp_connect did not answer"
                continue
            host.call("ssh_host_key_respond", {"requestId": ev["payload"]["requestId"], "accept": True})
        msg = host.answer(call)
        if "err" in msg:
            raise HostError(msg["err"])
        return msg["ok"]

    def use_ftp(conn_id, args, root):
        def use():
            state, value = reported(lambda: host.call("ftp_list_dir", {"connId": conn_id, "path": root},
                                                      timeout=USE_WAIT))
            if state == "error":
                # dropped by the server while idle: said so; a new session serves
                assert host.call("ftp_check", {"connId": conn_id}, timeout=USE_WAIT) is False
                connect_answering_prompts(args)
                value = host.call("ftp_list_dir", {"connId": conn_id, "path": root}, timeout=USE_WAIT)
            assert "morning.txt" in [e["name"] for e in value], value
        return use

    pg_dropped = {"seen": False}

    def use_postgres():
        idle_backends = postgres.plain.sql("SELECT count(*) FROM pg_stat_activity WHERE datname = 'day'")
        pg_dropped["seen"] = pg_dropped["seen"] or (day.round > 0 and idle_backends == "0")

        def query():
            return host.call("db_postgres_query", {"extensionId": EXT, "connId": "pg", "sql": "SELECT 40 + 2 AS n",
                                                   "params": []}, timeout=USE_WAIT)
        state, value = reported(query)
        if state == "error":
            value = query()  # a connection the server closed is not handed out again
        assert value["rows"] == [[42]], value

    def agent_call(tool, arguments, answer):
        """The SDK client calls `tool`; the interface's side answers the
        forwarded call with `answer`. Answers the client's view of the call."""
        result = {}

        def agent():
            result["out"] = run_client("v1_client.mjs", f"http://127.0.0.1:{mcp_port}/mcp", TOKEN, tool,
                                       json.dumps(arguments), timeout=USE_WAIT + 30)

        caller = threading.Thread(target=agent)
        caller.start()
        try:
            request = host.wait_event("mcp:request", lambda p: p.get("tool") == tool, timeout=USE_WAIT)
            host.call("mcp_respond", {"reqId": request["payload"]["reqId"], **answer})
        finally:
            caller.join(USE_WAIT + 30)
        assert "out" in result and "connect" not in result["out"], result
        return result["out"]["call"]

    def use_mcp():
        n = day.round
        board = {"id": f"b{n}", "name": f"Day {n}", "scope": "personal", "uri": f"zolvet://boards/b{n}", "rev": "1",
                 "lists": [], "complete": True, "scopesConsulted": ["personal"], "scopesUnavailable": []}
        done = agent_call("board_create", {"name": f"Day {n}"}, {"ok": True, "result": board})
        assert done.get("isError") is not True and done.get("structuredContent") == board, done
        # a tool that fails: the agent reads the server's words, not a schema exception
        failed = agent_call("board_create", {"name": f"Day {n}"},
                            {"ok": False, "error": {"error": "busy", "message": "Try later."}})
        assert failed.get("isError") is True, failed
        assert "Try later." in json.dumps(failed.get("content")), failed

    def use_mail():
        with smtplib.SMTP("127.0.0.1", mail_port, local_hostname="client.test", timeout=USE_WAIT) as s:
            s.sendmail("a@example.test", ["b@example.test"], f"Subject: round {day.round}\r\n\r\nbody\r\n")
        mails["sent"] += 1
        listed = host.call("mail_catcher_list", {"query": None, "limit": 5000, "offset": 0}, timeout=USE_WAIT)
        assert listed["total"] == mails["sent"], listed

    uses = [("local terminal", use_local), ("ssh terminal", use_ssh_term), ("ssh exec", use_ssh_exec),
            ("ftps", use_ftp("ftps", ftp.connect_args(conn_id="ftps"), "/")),
            ("sftp", use_ftp("sftp", sftp_args, str(ssh.root))),
            ("postgres pool", use_postgres), ("mcp endpoint", use_mcp), ("mail catcher", use_mail)]

    def use_all():
        for name, fn in uses:
            day.step(name, fn)

    # ---- the day: rounds of use with idle gaps, edits, a lock and a switch
    started = time.monotonic()
    use_all()
    locked_once = False
    while time.monotonic() - started < DAY_SECONDS - IDLE_GAP or day.round < 3:
        day.round += 1
        day.idle()
        # an edit of the saved connection between uses
        renamed = dict(item_data)
        day.step("edit connection", lambda: host.call("vault_put_item", {"item": {
            "id": item, "type": "sftp", "name": f"box {day.round}", "data": renamed}}, timeout=USE_WAIT))
        if day.round == 2 and not locked_once:
            locked_once = True
            day.step("vault lock", lambda: host.call("vault_lock", timeout=USE_WAIT))

            def refused_while_locked():
                state, value = reported(lambda: host.call("ssh_term_exec", {"connId": item, "command": "true"},
                                                          timeout=USE_WAIT))
                assert state == "error", value

            day.step("ssh exec while locked", refused_while_locked)
            day.idle()
            day.step("vault unlock", lambda: host.call("vault_unlock_with_secret", {"secret": PASSPHRASE},
                                                       timeout=USE_WAIT))
        use_all()

    def held_agent_asks_again():
        out, err = held.communicate("\n", timeout=USE_WAIT)
        result = json.loads(out.strip().splitlines()[-1])
        assert "error" not in result["before"], result
        assert "error" not in result["after"] and result["after"]["tools"] == result["before"]["tools"], (result, err)

    day.step("mcp agent held all day", held_agent_asks_again)
    if held.poll() is None:
        held.kill()

    # The servers did drop what was left idle (else the day proved less than
    # it says), and the host said so where a user sees it.
    def servers_dropped_idle_sessions():
        # (an SFTP session's health checks keep its channel busy enough that
        # sshd's channel time-out may never fire: it is not required here)
        lost = {e["payload"]["connId"] for e in host.events("ftp:connection_lost") if e["payload"].get("reason")}
        assert "ftps" in lost, f"lost sessions reported: {lost}"
        assert ssh_term["opened"] > 1, "the SSH terminal was never ended by the server"
        assert pg_dropped["seen"], "PostgreSQL never dropped the idle pool"

    day.step("servers dropped idle sessions", servers_dropped_idle_sessions)

    # ---- the evening: an account switch, a tunnel, and the sessions that
    # do not belong to the first account, through idle gaps again
    with FakeCloud() as cloud, FakeRelay() as relay:
        cloud.add_token("tok", "u1")
        day.round += 1

        def switch():
            host.call("sync_set_auth", {"token": "tok", "baseUrl": cloud.base_url, "clientId": "dev1",
                                        "userId": "u1"}, timeout=USE_WAIT)
            host.wait_event("sync:db-switched", timeout=USE_WAIT)

        day.step("account switch", switch)
        relay.script_joins({"ok": {"public_url": "https://day.example.com", "slug": "day", "expires_at": 4102444800,
                                   "max_body_bytes": 1048576}})
        pongs = {"n": 0}

        def open_tunnel():
            host.call("tunnel_open", {"runId": "run-1", "port": 3000, "tunnelId": "t1", "socketUrl": relay.url},
                      timeout=USE_WAIT)
            host.wait_event("tunnel-status", lambda p: p["tunnelId"] == "t1" and p["state"] == "connected",
                            timeout=USE_WAIT)

        def use_tunnel():
            relay.push("ping")
            pongs["n"] += 1
            relay.wait_frame("pong", count=pongs["n"], timeout=USE_WAIT)
            [status] = host.call("tunnel_status", timeout=USE_WAIT)
            assert status["state"] == "connected", status

        evening = [(name, fn) for name, fn in uses if name not in (
            "ssh terminal", "ssh exec", "mcp endpoint", "mail catcher")]  # the first account's
        if day.step("tunnel open", open_tunnel):
            evening.insert(0, ("tunnel", use_tunnel))
        for _ in range(2):
            day.idle()
            for name, fn in evening:
                day.step(name + " after the switch", fn)
            day.round += 1

    assert host.proc.poll() is None, "the host ended during the day"
    assert not day.failures, "steps that failed:\n" + "\n".join(
        f"  round {r}: {name}: {what}" for r, name, what in day.failures)
