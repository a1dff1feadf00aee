"""Process metrics through zolvet-host, read from /proc."""
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from terminal_fixtures import start_sh  # noqa: E402


def parent_of(proc_dir):
    try:
        return int((proc_dir / "stat").read_text().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def test_report_shape_own_and_child_entries(host):
    time.sleep(1.2)  # the first report counts from itself, not from the start
    first = host.call("get_process_metrics")
    pid = host.proc.pid
    assert list(first) == ["app", "cumulative", "processes"]
    assert first["app"]["pid"] == pid and first["app"]["uptime_sec"] == 0
    assert first["app"]["memory_mb"] > 1
    start_sh(host)
    report = host.call("get_process_metrics")
    rows = report["processes"]
    own = [r for r in rows if r["pid"] == pid]
    assert own and own[0]["name"] == "zolvet-host" and own[0]["category"] == "App"
    assert list(own[0]) == ["pid", "name", "category", "memory_mb", "cpu_percent"]
    children = [int(d.name) for d in Path("/proc").iterdir() if d.name.isdigit() and parent_of(d) == pid]
    assert children and set(children) <= {r["pid"] for r in rows}
    mems = [r["memory_mb"] for r in rows]
    assert mems == sorted(mems, reverse=True)
    assert report["cumulative"]["process_count"] == len(rows)
    assert abs(report["cumulative"]["total_memory_mb"] - sum(mems)) < 0.01 * len(rows) + 0.01
    for r in rows:
        assert round(r["memory_mb"], 2) == r["memory_mb"] and round(r["cpu_percent"], 2) == r["cpu_percent"]


def test_a_name_that_is_not_utf8_is_reported_with_replacements(host, tmp_path):
    # Any process whose name holds "zolvet" is selected, whoever started it.
    program = bytes(tmp_path) + b"/zolvet-\xff-helper"
    shutil.copy(b"/bin/sleep", program)
    child = subprocess.Popen([program, "60"])
    try:
        rows = host.call("get_process_metrics")["processes"]
        mine = [r for r in rows if r["pid"] == child.pid]
        assert mine and mine[0]["name"] == "zolvet-\ufffd-helper" and mine[0]["category"] == "App"
    finally:
        child.kill()
        child.wait()
