"""A command approved for the visible tab runs byte for byte as the card
showed it, on a server whose /bin/sh is dash and on one whose /bin/sh is bash
(sshd in a private mount namespace with bash bound over /bin/sh): a line
longer than a terminal keeps, a tab a line editor would complete, a `!` it
would expand."""
import os
import shutil
import subprocess

import pytest

from ftp_fixtures import Sshd
from test_mcp_guard import audit_entry, guarded  # noqa: F401

# sshd with bash as /bin/sh, in a mount namespace of its own.
BASH_AS_SH = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
              'mount --bind /bin/bash /bin/sh && exec "$@"', "sh"]


@pytest.fixture(params=["dash", "bash"])
def sshd(request, tmp_path):
    if request.param == "bash" and not shutil.which("unshare"):
        pytest.skip("unshare is not installed")
    server = Sshd(tmp_path / "sshd", launcher=BASH_AS_SH if request.param == "bash" else ())
    server.shell = request.param
    yield server
    server.stop()


def drop_folder(sshd):
    drop = sshd._outer / "drop"
    drop.mkdir()
    os.chmod(drop, 0o777)
    return drop


def run_visible(host, agent, item, command):
    error, answer = agent.tool("terminal_run_command", {"connId": item, "command": command})
    assert not error, answer
    card = host.wait_event("mcp:terminal_approval", lambda p: p["approvalId"] == answer["approvalId"])["payload"]
    assert card["command"] == command
    host.call("mcp_terminal_respond", {"approvalId": answer["approvalId"], "approve": True, "visible": True})
    entry = audit_entry(host, answer["approvalId"])
    assert entry["runMode"] == "visible_tab", entry
    return entry


def test_the_servers_shell_is_the_one_asked_for(guarded, sshd):
    host, agent, item = guarded
    drop = drop_folder(sshd)
    run_visible(host, agent, item, f"echo \"${{BASH_VERSION:+bash}}\" > {drop}/shell")
    assert (drop / "shell").read_text().strip() == ("bash" if sshd.shell == "bash" else "")


def test_a_command_longer_than_a_terminal_line_runs_whole(guarded, sshd):
    host, agent, item = guarded
    drop = drop_folder(sshd)
    (drop / "keep").mkdir()
    (drop / "keep" / "work.txt").write_text("precious")
    # Cut at 4,095 bytes this would be `rm -rf <drop>/keep////...`.
    command = f"touch {drop}/long-ran; rm -rf {drop}/keep" + "/" * 4200 + "cache-that-does-not-exist"
    assert len(command) > 4095
    entry = run_visible(host, agent, item, command)
    # As in the background: rm cannot even name the long path.
    assert (entry["outcome"], entry["exitCode"]) == ("completed", 1), entry
    assert (drop / "long-ran").exists()
    assert (drop / "keep" / "work.txt").read_text() == "precious"


@pytest.mark.parametrize("what", ["tab", "bang"])
def test_line_editing_keys_in_a_command_are_data(guarded, sshd, what):
    host, agent, item = guarded
    drop = drop_folder(sshd)
    (drop / "only-victim.txt").write_text("keep me")
    if what == "tab":
        # readline would complete on<TAB> to only-victim.txt.
        command = f"rm -f {drop}/on\t; touch {drop}/ran"
    else:
        # readline would expand !v (or fail the line: "event not found").
        command = f"echo 'x'!v > {drop}/ran"
    entry = run_visible(host, agent, item, command)
    assert entry["outcome"] == "completed", entry
    assert (drop / "only-victim.txt").read_text() == "keep me"
    assert (drop / "ran").exists()
    if what == "bang":
        assert (drop / "ran").read_text() == "x!v\n"


def test_an_escape_sequence_never_reaches_a_card(guarded, sshd):
    host, agent, item = guarded
    error, answer = agent.tool("terminal_run_command", {"connId": item, "command": "echo \x1b[Ax"})
    assert error and answer["error"] == "invalid_arguments", answer


@pytest.mark.parametrize("shape", ["longest allowed", "its own here-document", "trailing backslash",
                                   "unbalanced quote"])
def test_a_visible_run_ends_as_the_same_command_in_the_background(guarded, sshd, shape):
    """What the command wrote and the status it ended with are those of the
    server's shell running it with -c, as the background does."""
    host, agent, item = guarded
    drop = drop_folder(sshd)
    out = f"{drop}/out"
    longest = f"echo long > {out} #"
    command = {
        "longest allowed": longest + "x" * (16384 - len(longest)),
        "its own here-document": f"cat > {out} <<'EOF'\nline one\n  $HOME `x`\nEOF\necho after >> {out}",
        "trailing backslash": f"echo end > {out} \\",
        # A syntax error: dash's interactive shell would drop the rest of the typed line.
        "unbalanced quote": f"echo ok > {out}; echo 'oops",
    }[shape]
    reference = drop.parent / "reference"
    reference.mkdir()
    shell = shutil.which("bash" if sshd.shell == "bash" else "dash")
    background = subprocess.run([shell, "-c", command.replace(str(drop), str(reference))], capture_output=True)
    entry = run_visible(host, agent, item, command)
    assert (entry["outcome"], entry["exitCode"]) == ("completed", background.returncode), entry
    wrote = [(folder / "out").read_text() if (folder / "out").exists() else None for folder in (reference, drop)]
    assert wrote[0] == wrote[1], wrote
