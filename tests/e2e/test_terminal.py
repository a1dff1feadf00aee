"""Local terminals through zolvet-host: real shells on real pseudo-terminals,
their output, input, sizes, exits, process trees and agent launches."""
import os
import re
import signal
import stat
import time
from pathlib import Path

import pytest

from conftest import HostError
from terminal_fixtures import SPAWN_TREE, kill_leftovers, read_output, start_sh, tree_pids, wait_all_gone

ESC = "\x1b"
BEL = "\x07"


def exits(host, tid):
    return [e for e in host.events("terminal-exit") if e["payload"]["id"] == tid]


@pytest.fixture
def agent_bin(tmp_path):
    """A PATH folder with stub agents that print their arguments and environment."""
    folder = tmp_path / "agents"
    folder.mkdir()
    stub = ("#!/bin/sh\n"
            "for a in \"$@\"; do printf 'ARG<%s>' \"$a\"; done; echo\n"
            "echo \"TP=$TERM_PROGRAM T=$TERM CT=$COLORTERM FOO=$FOO TOK=${ZOLVET_MCP_TOKEN-unset} CWD=$(pwd)\"\n")
    for name in ("codex", "claude"):
        (folder / name).write_text(stub)
        (folder / name).chmod(0o755)
    return folder


@pytest.fixture
def agent_host(start_host, agent_bin):
    return start_host(env={"PATH": f"{agent_bin}:{os.environ['PATH']}"})


def test_sizes_default_minimum_and_resize(host):
    first = start_sh(host)
    host.call("terminal_write", {"id": first, "data": "stty size\n"})
    read_output(host, first, r"(?m)^24 80\r?$")

    small = start_sh(host, cols=10, rows=2)
    host.call("terminal_write", {"id": small, "data": "stty size\n"})
    read_output(host, small, r"(?m)^5 20\r?$")

    host.call("terminal_resize", {"id": first, "cols": 0, "rows": 0})
    host.call("terminal_write", {"id": first, "data": "stty size\n"})
    read_output(host, first, r"(?m)^5 20\r?$")
    host.call("terminal_resize", {"id": first, "cols": 132, "rows": 40})
    host.call("terminal_write", {"id": first, "data": "stty size\n"})
    read_output(host, first, r"(?m)^40 132\r?$")


def test_ids_count_on_after_a_failed_creation(host, tmp_path):
    not_a_program = tmp_path / "broken"
    not_a_program.write_bytes(b"\x7fELF-but-not-really")
    not_a_program.chmod(0o755)
    assert host.call("terminal_create", {"shell": "sh"}) == {"id": "term-1"}
    err = host.error_of("terminal_create", {"launch": {"program": str(not_a_program)}})
    assert err.startswith(f"Failed to spawn shell: cannot run {not_a_program}: "), err
    assert host.error_of("terminal_create", {"launch": {"program": "no-such-agent"}}) == "not_found:no-such-agent"
    assert host.call("terminal_create", {"shell": "sh"}) == {"id": "term-4"}


def test_bash_prompt_marks_carry_the_working_folder(host, tmp_path):
    work = tmp_path / "work folder"
    work.mkdir()
    tid = host.call("terminal_create", {"shell": "bash", "cwd": str(work)})["id"]
    text = read_output(host, tid, re.escape(f"{ESC}]7;file://localhost{work}{BEL}"))
    assert f"{ESC}]133;A{BEL}" in text
    host.call("terminal_write", {"id": tid, "data": "cd /\n"})
    read_output(host, tid, re.escape(f"{ESC}]7;file://localhost/{BEL}"))


def test_exit_is_reported_once_with_the_code_then_the_id_is_gone(host):
    tid = start_sh(host)
    host.call("terminal_write", {"id": tid, "data": "exit 3\n"})
    ev = host.wait_event("terminal-exit", lambda p: p["id"] == tid)
    assert ev["payload"] == {"id": tid, "code": 3}
    # The reader's fallback report (2 s after the stream ends) must stay silent.
    with pytest.raises(TimeoutError):
        host.wait_event("terminal-exit", lambda p: p["id"] == tid, timeout=3)
    assert host.error_of("terminal_write", {"id": tid, "data": "x"}) == f"Terminal session not found: {tid}"
    assert host.error_of("terminal_resize", {"id": tid, "cols": 80, "rows": 24}) == f"Terminal session not found: {tid}"
    assert host.call("terminal_kill", {"id": tid}) is None
    assert host.call("terminal_kill", {"id": "term-999"}) is None


def test_utf8_split_across_reads_arrives_whole(host):
    tid = start_sh(host)
    # The two bytes of U+00E9 leave the program in two writes, 0.3 s apart.
    host.call("terminal_write", {"id": tid, "data": "printf 'A\\303'; sleep 0.3; printf '\\251Z\\n'\n"})
    text = read_output(host, tid, "A\u00e9Z")
    assert "\ufffd" not in text


def test_page_load_stops_only_tracked_trees(host):
    tracked = start_sh(host, killTree=True)
    untracked = start_sh(host)
    host.call("terminal_write", {"id": tracked, "data": SPAWN_TREE})
    pids = tree_pids(host, tracked)
    try:
        host.shell("page-load", window="main")
        ev = host.wait_event("terminal-exit", lambda p: p["id"] == tracked)
        assert ev["payload"]["code"] == 1
        assert wait_all_gone(pids) == []
        host.call("terminal_write", {"id": untracked, "data": "echo still-$((40+2))\n"})
        read_output(host, untracked, "still-42")
        assert exits(host, untracked) == []
        # Another window's page load stops nothing.
        other = start_sh(host, killTree=True)
        host.shell("page-load", window="preview-1")
        host.call("terminal_write", {"id": other, "data": "echo alive-$((1+1))\n"})
        read_output(host, other, "alive-2")
    finally:
        kill_leftovers(pids)


def test_kill_ends_the_whole_tree(host):
    tid = start_sh(host, killTree=True)
    host.call("terminal_write", {"id": tid, "data": SPAWN_TREE})
    pids = tree_pids(host, tid)
    try:
        assert host.call("terminal_kill", {"id": tid}) is None
        assert wait_all_gone(pids) == []
        assert host.wait_event("terminal-exit", lambda p: p["id"] == tid)["payload"]["code"] == 1
        assert host.error_of("terminal_write", {"id": tid, "data": "x"}) == f"Terminal session not found: {tid}"
    finally:
        kill_leftovers(pids)


def test_a_write_waiting_on_a_deaf_program_holds_up_nothing_else(host):
    deaf = start_sh(host)
    other = start_sh(host)
    host.call("terminal_write", {"id": deaf, "data": "stty raw -echo; echo deaf-$((0+1)); sleep 300\n"})
    read_output(host, deaf, "deaf-1")
    # Far more than the terminal's input queue holds: this write waits for room.
    stuck = host.send("terminal_write", {"id": deaf, "data": "x" * (1 << 20)})
    with pytest.raises(TimeoutError):
        host.answer(stuck, timeout=1)
    host.call("terminal_resize", {"id": other, "cols": 100, "rows": 30}, timeout=5)
    host.call("terminal_write", {"id": other, "data": "echo free-$((2+2))\n"}, timeout=5)
    read_output(host, other, "free-4")
    assert host.call("terminal_kill", {"id": deaf}, timeout=5) is None
    answer = host.answer(stuck, timeout=10)
    assert answer["err"].startswith("Failed to write to terminal: "), answer


def test_a_paste_of_many_keys_into_a_deaf_program_holds_no_pool_thread(host):
    deaf = start_sh(host)
    host.call("terminal_write", {"id": deaf, "data": "stty raw -echo; echo deaf-$((0+1)); sleep 300\n"})
    read_output(host, deaf, "deaf-1")
    # One large piece, then one call per key: more waiting writes than the
    # blocking pool has threads.
    waiting = [host.send("terminal_write", {"id": deaf, "data": "y" * 300_000})]
    waiting += [host.send("terminal_write", {"id": deaf, "data": "k"}) for _ in range(100)]
    assert isinstance(host.call("ssh_known_hosts_list", {}, timeout=15), (list, dict))
    assert host.call("terminal_kill", {"id": deaf}, timeout=15) is None
    for call_id in waiting:
        answer = host.answer(call_id, timeout=15)
        assert answer.get("err", "").startswith("Failed to write to terminal: "), answer


def test_keys_written_one_call_each_arrive_in_order(host):
    tid = start_sh(host)
    host.call("terminal_write", {"id": tid, "data": "read x; echo \"got:$x:\"\n"})
    letters = "abcdefghijklmnopqrstuvwxyz0123456789"
    calls = [host.send("terminal_write", {"id": tid, "data": c}) for c in letters + "\n"]
    for call_id in calls:
        assert host.answer(call_id)["ok"] is None
    read_output(host, tid, f"got:{letters}:")


def test_agent_gets_its_arguments_environment_and_folder(agent_host, tmp_path):
    host = agent_host
    work = tmp_path / "project"
    work.mkdir()
    launch = {"program": "codex", "args": ["a b", "--flag"], "env": [{"name": "FOO", "value": "bar"}],
              "mcpAttach": "codex", "profileId": "p1"}
    answer = host.call("terminal_create", {"launch": launch, "cwd": str(work), "shell": "ignored"})
    assert answer == {"id": "term-1", "mcp": "server_off"}
    text = read_output(host, "term-1", r"CWD=\S+")
    assert "ARG<a b>ARG<--flag>\r\n" in text
    assert f"TP=Zolvet T=xterm-256color CT=truecolor FOO=bar TOK=unset CWD={work}" in text
    assert host.wait_event("terminal-exit", lambda p: p["id"] == "term-1")["payload"] == {"id": "term-1", "code": 0}


def test_agent_launch_errors_pass_through(agent_host, tmp_path):
    host = agent_host
    script = tmp_path / "agents" / "setup.ps1"
    script.write_text("#")
    script.chmod(0o755)
    cases = [
        ({"program": "codex", "env": [{"name": "zolvet_mcp_token", "value": "x"}]}, "reserved_env:zolvet_mcp_token"),
        ({"program": "codex", "args": ["a"] * 61, "mcpAttach": "codex"}, None),  # no server: no extra arguments
        ({"program": "codex", "args": ["a"] * 65}, "too_many"),
        ({"program": "setup.ps1"}, "unsupported_ps1"),
        ({"program": str(tmp_path / "agents") + "/"}, f"not_found:{tmp_path / 'agents'}/"),
    ]
    for launch, error in cases:
        if error is None:
            assert host.call("terminal_create", {"launch": launch})["mcp"] == "server_off"
        else:
            assert host.error_of("terminal_create", {"launch": launch}) == error
    err = host.error_of("terminal_create", {"launch": {"program": "codex", "args": None}})
    assert err.startswith("invalid args `launch` for command `terminal_create`: "), err


def test_detect_programs(agent_host, tmp_path):
    host = agent_host
    tools = tmp_path / "Tools"
    tools.mkdir()
    got = host.call("terminal_detect_programs", {"names": ["codex", "not-installed", f"{tools}/"]})
    assert got == [
        {"name": "codex", "path": str(tmp_path / "agents" / "codex"), "via": "path"},
        {"name": "not-installed", "path": None, "via": None},
        {"name": f"{tools}/", "path": None, "via": None, "problem": "folder"},
    ]
    assert len(host.call("terminal_detect_programs", {"names": ["codex"] * 40})) == 32


def test_list_shells(host):
    shells = host.call("terminal_list_shells")
    keys = [s["key"] for s in shells]
    assert keys == [k for k in ("bash", "zsh", "fish", "pwsh", "sh") if k in keys]
    assert shells[-1] == {"key": "sh", "label": "POSIX sh", "path": "/bin/sh"}
    bash = next(s for s in shells if s["key"] == "bash")
    assert bash["label"] == "Bash" and os.access(bash["path"], os.X_OK)


@pytest.mark.parametrize("how", ["end-of-input", "sigterm"])
def test_nothing_started_in_a_terminal_outlives_the_host(start_host, how):
    host = start_host()
    tids = [start_sh(host, killTree=tree) for tree in (False, True)]
    pids = []
    for tid in tids:
        host.call("terminal_write", {"id": tid, "data": SPAWN_TREE})
        pids += tree_pids(host, tid)
    try:
        if how == "sigterm":
            host.proc.send_signal(signal.SIGTERM)
        assert host.close() == 0
        assert wait_all_gone(pids) == []
    finally:
        kill_leftovers(pids)


ESCAPES = ("setsid -f sh -c 'echo SF:$$:; exec sleep 302' ; "
           "sh -c 'sh -c \"setsid sh -c \\\"echo DF:\\\\$\\\\$:; exec sleep 303\\\" &\" ; exit 0' &\n")


def escaped_pids(host, tid):
    text = read_output(host, tid, r"(?s)(?=.*SF:\d+:)(?=.*DF:\d+:)")
    return [int(re.search(tag + r":(\d+):", text).group(1)) for tag in ("SF", "DF")]


@pytest.mark.parametrize("how", ["kill", "exit"])
def test_processes_that_leave_the_session_end_with_the_tree(start_host, how):
    host = start_host()
    tid = start_sh(host, killTree=True)
    host.call("terminal_write", {"id": tid, "data": ESCAPES})
    pids = escaped_pids(host, tid)
    try:
        if how == "kill":
            assert host.call("terminal_kill", {"id": tid}) is None
        else:
            assert host.close() == 0
        assert wait_all_gone(pids) == []
    finally:
        kill_leftovers(pids)


def test_bash_terminals_opened_together_all_get_their_prompt_marks(host):
    calls = [host.send("terminal_create", {"shell": "bash"}) for _ in range(40)]
    tids = [host.answer(c)["ok"]["id"] for c in calls]
    for tid in tids:
        read_output(host, tid, re.escape(f"{ESC}]133;A{BEL}"), timeout=60)


def blocking_threads(pid):
    names = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass  # ended meanwhile
    return names.count("zolvet-blocking")


def test_an_idle_terminal_outlives_the_pool_thread_that_started_it(host):
    """A terminal is created on the blocking pool, whose idle threads leave
    after 10 s: the terminal stays until it is killed or the program ends."""
    tid = start_sh(host)
    deadline = time.monotonic() + 120
    # The terminal's reader, writer and watcher threads take the name of the
    # pool thread that started them; every other one is the pool's own.
    while blocking_threads(host.proc.pid) > 3:
        assert time.monotonic() < deadline, "the blocking pool's idle threads never left"
        time.sleep(0.2)
    host.call("terminal_write", {"id": tid, "data": "echo still-$((20 + 22))\n"})
    read_output(host, tid, r"still-42")
    assert host.events("terminal-exit") == []


@pytest.mark.parametrize("shell", ["sh", "bash"])
def test_a_killed_hosts_terminal_jobs_end(start_host, shell):
    """kill -9 of the host hangs up its terminals' sessions: the background
    jobs end too, also under a shell that does not pass a hang-up on (dash)."""
    host = start_host()
    tid = host.call("terminal_create", {"shell": shell})["id"]
    read_output(host, tid, ESC + r"\]133;A|[#$] $")  # bash's prompt mark, or sh's prompt
    host.call("terminal_write", {"id": tid, "data": "sleep 1000 & echo BG:$!:$$:\n"})
    job, leader = map(int, re.search(r"BG:(\d+):(\d+):", read_output(host, tid, r"BG:\d+:\d+:")).groups())
    try:
        host.proc.kill()
        host.proc.wait(30)
        assert wait_all_gone([leader, job]) == []
    finally:
        kill_leftovers([leader, job])
