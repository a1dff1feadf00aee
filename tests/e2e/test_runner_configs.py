"""Run configurations of a project folder through zolvet-host: discovery,
saving with exact bytes, and working folders."""
import json
import os
import subprocess

import pytest


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    return root


def launch(root, configs, where=".zolvet"):
    folder = root / where
    folder.mkdir(exist_ok=True)
    (folder / "launch.json").write_text(json.dumps({"version": "0.0.1", "configurations": configs}))


def load(host, root):
    return host.call("run_config_load", {"dir": str(root)})


def test_launch_file_entries_are_accepted_or_skipped_in_order(host, project):
    entries = [{"name": f"c{i}", "runtimeExecutable": "npm"} for i in range(56)]
    entries[1] = ["c1", "npm"]  # array form, no name member
    entries[2] = {"name": 7, "runtimeExecutable": "npm"}
    entries[3] = {"name": "Dup", "runtimeExecutable": "npm", "port": 3000.0}
    entries[4] = {"name": "c0", "runtimeExecutable": "npm"}
    entries[5] = {"name": "C0", "runtimeExecutable": "tools/run", "cwd": "a/../b"}
    entries[6] = {"name": "c6", "runtimeExecutable": "/usr/bin/npm", "env": {"b": "1", "zolvet_mcp_token": "x"}}
    entries[7] = {"Name": "c7", "runtimeExecutable": "npm"}
    entries += [{"name": "x1", "runtimeExecutable": "npm"}, {"name": "", "runtimeExecutable": "npm"}]
    launch(project, entries)
    out = load(host, project)
    assert out["source"] == "zolvet" and out["file"] == ".zolvet/launch.json"
    assert "error" not in out
    assert out["skipped"] == [
        {"name": "", "reason": "unsupported_entry"},
        {"name": "Dup", "reason": "unsupported_entry"},
        {"name": "c0", "reason": "duplicate_name"},
        {"name": "C0", "reason": "relative_executable"},
        {"name": "c6", "reason": "reserved_env:zolvet_mcp_token"},
        {"name": "", "reason": "unsupported_entry"},
        {"name": "x1", "reason": "too_many_configurations"},
        {"name": "", "reason": "too_many_configurations"},
    ]
    names = [c["name"] for c in out["configurations"]]
    assert len(names) == 50 and names[:2] == ["c0", "c1"]
    assert out["configurations"][1] == {"name": "c1", "runtimeExecutable": "npm", "runtimeArgs": []}


def test_unusable_own_file_hides_the_agents_file(host, project):
    (project / ".zolvet").mkdir()
    (project / ".zolvet" / "launch.json").write_text('{"configurations": [')
    launch(project, [{"name": "a", "runtimeExecutable": "npm"}], where=".claude")
    out = load(host, project)
    assert out["source"] == "zolvet" and out["configurations"] == [] and out["skipped"] == []
    assert out["error"].startswith("invalid_json: ")
    (project / ".zolvet" / "launch.json").write_text("[]")
    assert load(host, project)["error"] == "no_configurations"
    (project / ".zolvet" / "launch.json").unlink()
    out = load(host, project)
    assert out["source"] == "claude" and out["file"] == ".claude/launch.json"
    assert [c["name"] for c in out["configurations"]] == ["a"]


def test_launch_file_size_limit_and_links_out(host, project, tmp_path):
    (project / ".zolvet").mkdir()
    body = '{"configurations": []}'
    path = project / ".zolvet" / "launch.json"
    path.write_text(body + " " * (262144 - len(body)))
    assert load(host, project)["configurations"] == []
    path.write_text(body + " " * (262145 - len(body)))
    assert load(host, project)["error"] == "file_too_large"
    path.unlink()
    os.mkfifo(path)  # a pipe would never end a read
    assert load(host, project)["error"] == "not_a_file"
    path.unlink()
    path.mkdir()
    assert load(host, project)["error"] == "not_a_file"
    path.rmdir()
    outside = tmp_path / "outside.json"
    outside.write_text(body)
    path.symlink_to(outside)
    assert load(host, project)["error"] == "outside_repo"


def test_suggestions_from_package_scripts(host, project):
    assert load(host, project) == {"source": "none", "configurations": [], "skipped": []}
    scripts = {"dev": "vite", "preview": "vite preview", "start": "next -p 0", "serve": "nextjs-tool",
               "storybook": "storybook dev --port=+6100", "build": "vite build"}
    (project / "package.json").write_text(json.dumps({"scripts": scripts}))
    (project / "yarn.lock").write_text("")
    out = load(host, project)
    assert out == {"source": "suggested", "configurations": [
        {"name": "dev", "runtimeExecutable": "yarn", "runtimeArgs": ["run", "dev"], "port": 5173},
        {"name": "start", "runtimeExecutable": "yarn", "runtimeArgs": ["run", "start"]},
        {"name": "serve", "runtimeExecutable": "yarn", "runtimeArgs": ["run", "serve"]},
        {"name": "preview", "runtimeExecutable": "yarn", "runtimeArgs": ["run", "preview"], "port": 4173},
        {"name": "storybook", "runtimeExecutable": "yarn", "runtimeArgs": ["run", "storybook"], "port": 6100},
    ], "skipped": []}


def test_save_writes_exact_bytes_atomically(host, project):
    configs = [["web", "npm", ["run", "dev"], 5173, None, {"Z": "1", "A": "2"}],
               {"name": "api", "runtimeExecutable": "/usr/bin/node", "cwd": "srv", "port": None}]
    assert host.call("run_config_save", {"dir": str(project), "configurations": configs}) is None
    text = (project / ".zolvet" / "launch.json").read_text()
    assert text == json.dumps({"version": "0.0.1", "configurations": [
        {"name": "web", "runtimeExecutable": "npm", "runtimeArgs": ["run", "dev"], "port": 5173,
         "env": {"A": "2", "Z": "1"}},
        {"name": "api", "runtimeExecutable": "/usr/bin/node", "runtimeArgs": [], "cwd": "srv"},
    ]}, indent=2) + "\n"
    assert os.listdir(project / ".zolvet") == ["launch.json"]
    assert load(host, project)["configurations"][0]["env"] == {"A": "2", "Z": "1"}


@pytest.mark.parametrize("configs, error", [
    ([{"name": "a", "runtimeExecutable": "npm"}] * 2, "duplicate_name (a)"),
    ([{"name": " a", "runtimeExecutable": "npm"}], "bad_name ( a)"),
    ([{"name": "a", "runtimeExecutable": "npm", "port": 0}], "bad_port (a)"),
    ([{"name": "a", "runtimeExecutable": "npm", "env": {"9x": "", "1a": ""}}], "bad_env_name:1a (a)"),
    ([{"name": f"n{i}", "runtimeExecutable": "npm"} for i in range(51)], "too_many_configurations"),
])
def test_save_refuses_before_touching_the_folder(host, project, configs, error):
    assert host.error_of("run_config_save", {"dir": "relative", "configurations": configs}) == error
    assert not (project / ".zolvet").exists()


def test_save_argument_errors(host, project):
    for value, reason in [(5, "invalid type: integer `5`, expected struct RunConfiguration"),
                          (["a"], "invalid length 1, expected struct RunConfiguration with 6 elements")]:
        err = host.error_of("run_config_save", {"dir": str(project), "configurations": [value]})
        assert err.startswith("invalid args `configurations` for command `run_config_save`: "), err
        assert err.endswith(reason), err


def test_save_refuses_links_and_own_data(host, project, tmp_path):
    ok = [{"name": "a", "runtimeExecutable": "npm"}]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (project / ".zolvet").symlink_to(elsewhere)
    assert host.error_of("run_config_save", {"dir": str(project), "configurations": ok}) == "outside_repo"
    (project / ".zolvet").unlink()
    (project / ".zolvet").mkdir()
    (project / ".zolvet" / "launch.json").mkdir()
    assert host.error_of("run_config_save", {"dir": str(project), "configurations": ok}) == "outside_repo"
    assert list(elsewhere.iterdir()) == []
    host.call("get_process_metrics")  # the host is up, so its data folder exists
    own = host.data_dir
    own.mkdir(parents=True, exist_ok=True)
    assert host.error_of("run_config_load", {"dir": str(own)}) == "repo_not_allowed"
    assert host.error_of("run_config_load", {"dir": str(project / "nope")}) == "repo_not_found"
    assert host.error_of("run_config_load", {"dir": "//" + str(project)}) == "repo_not_found"


def test_resolve_cwd(host, project, tmp_path):
    (project / "web").mkdir()
    (project / "file").write_text("")
    (project / "in").symlink_to(project / "web")
    (project / "out").symlink_to(tmp_path)
    cases = [(None, str(project)), (".", str(project)), ("in", str(project / "web")),
             ("out", "cwd_escapes"), ("file", "cwd_not_found"), ("missing", "cwd_not_found"),
             ("web\\..\\x", "cwd_escapes"), ("/etc", "absolute_cwd"), ("c:x", "absolute_cwd")]
    for cwd, expected in cases:
        msg = host.answer(host.send("run_config_resolve_cwd", {"dir": str(project), "cwd": cwd}))
        assert msg.get("ok", msg.get("err")) == expected, cwd


def ended_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_files_named_like_temporaries_in_the_project_are_the_users(start_host, project):
    configs = [{"name": "dev", "runtimeExecutable": "npm", "runtimeArgs": ["run", "dev"]}]
    folder = project / ".zolvet"
    folder.mkdir()
    # Named as our temporaries are, of an ended process, a running one (this
    # test) and another file: in the user's project they are the user's.
    dead, alive = ended_pid(), os.getpid()
    planted = [f".launch.json.{dead}.3.tmp", f".launch.json.{alive}.0.tmp", f".other.{dead}.0.tmp"]
    for name in planted:
        (folder / name).write_text("{")
    host = start_host()
    load(host, project)
    assert sorted(p.name for p in folder.iterdir()) == sorted(planted)
    host.close()  # one process per data folder

    # Saves cut off by kill -9, over and over: a save's temporary has no
    # name while it is filled, and the next save still sweeps nothing.
    for _ in range(3):
        killed = start_host()
        for _ in range(300):
            killed.send("run_config_save", {"dir": str(project), "configurations": configs})
        killed.proc.kill()
        killed.proc.wait()
    host = start_host()
    host.call("run_config_save", {"dir": str(project), "configurations": configs})
    assert set(planted) | {"launch.json"} <= {p.name for p in folder.iterdir()}
    assert json.loads((folder / "launch.json").read_text())["configurations"][0]["name"] == "dev"
