"""The README's two set-up commands with a build that fails: each must end
non-zero and show why (the failed step, the compiler's or linker's message,
a step the kernel ended), although a successful build stays quiet."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from xvfb_display import start_xvfb  # noqa: E402

REPO = Path(__file__).resolve().parents[2]

COMPILE_ERROR = """\
[1/3] Building CXX object src/a.cpp.o
FAILED: src/CMakeFiles/x.dir/b.cpp.o
/usr/bin/c++ -c src/b.cpp -o src/CMakeFiles/x.dir/b.cpp.o
src/b.cpp:3:1: error: expected ';' before '}' token
ninja: build stopped: subcommand failed.
"""

LINKER_KILLED = """\
[834/835] Linking CXX executable tests/core/core_test
FAILED: tests/core/core_test
: && /usr/bin/c++ -fsanitize=address,undefined a.o -o tests/core/core_test && :
collect2: fatal error: ld terminated with signal 9 [Killed]
compilation terminated.
ninja: build stopped: subcommand failed.
"""

CONFIGURE_ERROR = "CMake Error at CMakeLists.txt:7 (find_package):\n  Could not find a package named Frob\n"


def fake_tree(tmp_path: Path, build_output: str, configure_output: str = "", configure_status: int = 0):
    """A copy of the set-up scripts whose dependency step does nothing and whose
    `cmake` is a stand-in printing the given output."""
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    for name in ("test.sh", "run.sh", "build.sh", "build_failure.py"):
        shutil.copy(REPO / "scripts" / name, tree / "scripts" / name)
    (tree / "scripts" / "install-deps.sh").write_text("exit 0\n")
    (tree / "scripts" / "check_owners.py").write_text("")  # the owners check has tests of its own
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (tmp_path / "build.out").write_text(build_output)
    (tmp_path / "configure.out").write_text(configure_output)
    status = 1 if "FAILED" in build_output else 0
    stand_in = bin_dir / "cmake"
    stand_in.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        if [ "$1" = "--build" ]; then cat {tmp_path / "build.out"}; exit {status}; fi
        cat {tmp_path / "configure.out"}; exit {configure_status}
        """))
    stand_in.chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    return tree, env


def run(tree, env, script):
    return subprocess.run(["bash", str(tree / "scripts" / script)], env=env, capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("script", ["test.sh", "run.sh"])
@pytest.mark.parametrize("output, configure, shown", [
    (COMPILE_ERROR, "", ["FAILED: src/CMakeFiles/x.dir/b.cpp.o", "error: expected ';' before '}' token",
                         "ninja: build stopped: subcommand failed."]),
    (LINKER_KILLED, "", ["FAILED: tests/core/core_test", "ld terminated with signal 9 [Killed]",
                         "a build step was ended by a signal"]),
    ("", CONFIGURE_ERROR, ["configuring", "Could not find a package named Frob"]),
], ids=["compiler", "killed-linker", "configure"])
def test_a_failed_build_shows_why(tmp_path, script, output, configure, shown):
    tree, env = fake_tree(tmp_path, output, configure, 1 if configure else 0)
    done = run(tree, env, script)
    assert done.returncode != 0
    said = done.stdout + done.stderr
    for text in shown:
        assert text in said, said


def test_a_successful_build_prints_only_its_folder(tmp_path):
    tree, env = fake_tree(tmp_path, "[1/1] Linking CXX executable zolvet-host\n")
    done = run(tree, env, "build.sh")
    assert (done.returncode, done.stdout, done.stderr) == (0, "build/release\n", "")
    assert "Linking CXX executable" in (tree / "build" / "release" / "build.log").read_text()


# The run command decides between the window and the headless host before it
# starts anything. Its build steps are stood in; the host it runs is the real
# one, the window program a stand-in that says it ran.
HOST = os.environ.get("ZOLVET_HOST")
BUILD_DIR = os.environ.get("ZOLVET_BUILD_DIR")
NO_DISPLAY_LINE = "no display (DISPLAY and WAYLAND_DISPLAY are unset or unreachable): starting the headless host"


def run_tree(tmp_path: Path):
    tree, env = fake_tree(tmp_path, "")
    bin_dir = tree / "build" / "release" / "src" / "bin"
    bin_dir.mkdir(parents=True)
    (bin_dir / "zolvet-host").symlink_to(HOST)
    window = bin_dir / "Zolvet"
    window.write_text(f"#!/bin/sh\necho \"window $*\" > {tmp_path / 'window-ran'}\n")
    window.chmod(0o755)
    home = tmp_path / "home"
    for name in ("data", "config", "cache"):
        (home / name).mkdir(parents=True)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "ZOLVET_RUN"):
        env.pop(name, None)
    env.update(HOME=str(home), XDG_DATA_HOME=str(home / "data"), XDG_CONFIG_HOME=str(home / "config"),
               XDG_CACHE_HOME=str(home / "cache"), XDG_RUNTIME_DIR=str(tmp_path))
    return tree, env


def run_with_input(tree, env, args=(), line=""):
    return subprocess.run(["bash", str(tree / "scripts" / "run.sh"), *args], env=env, capture_output=True,
                          text=True, timeout=300, input=line)


@pytest.fixture
def x_display():
    xvfb, display = start_xvfb("640x480x24")
    yield display
    xvfb.terminate()
    xvfb.wait(timeout=30)


CALL = '{"id":7,"cmd":"mail_catcher_status","args":{}}\n'


@pytest.mark.skipif(not HOST, reason="needs the built host (run through ctest)")
@pytest.mark.parametrize("how", ["unset", "unreachable"])
def test_without_a_display_the_run_command_starts_the_headless_host_and_says_so(tmp_path, how):
    tree, env = run_tree(tmp_path)
    if how == "unreachable":
        env["DISPLAY"] = ":7391"
        env["WAYLAND_DISPLAY"] = "wayland-nothing-here"
    done = run_with_input(tree, env, line=CALL)
    assert done.returncode == 0, done.stderr
    said = [line for line in done.stderr.splitlines() if line.startswith("run.sh:")]
    assert len(said) == 1 and NO_DISPLAY_LINE in said[0], done.stderr
    assert "one JSON call per line on standard input" in said[0] and "DISPLAY" in said[0]
    answers = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert any(a.get("id") == 7 and "ok" in a for a in answers), done.stdout
    assert not (tmp_path / "window-ran").exists()


@pytest.mark.skipif(not HOST, reason="needs the built host (run through ctest)")
def test_with_a_display_the_run_command_opens_the_window_unless_told_otherwise(tmp_path, x_display):
    tree, env = run_tree(tmp_path)
    env["DISPLAY"] = x_display
    done = run_with_input(tree, env, args=["--autostart"])
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "window-ran").read_text() == "window --autostart\n"
    assert "run.sh:" not in done.stderr

    (tmp_path / "window-ran").unlink()
    for args, extra in ((["--headless"], {}), ([], {"ZOLVET_RUN": "headless"})):
        done = run_with_input(tree, dict(env, **extra), args=args, line=CALL)
        assert done.returncode == 0, done.stderr
        assert "--headless was asked for: starting the headless host" in done.stderr
        assert any(json.loads(line).get("id") == 7 for line in done.stdout.splitlines() if line.startswith("{"))
        assert not (tmp_path / "window-ran").exists()


@pytest.mark.skipif(not HOST, reason="needs the built host (run through ctest)")
def test_the_window_can_be_forced_without_a_display(tmp_path):
    tree, env = run_tree(tmp_path)
    for args, extra in ((["--window"], {}), ([], {"ZOLVET_RUN": "window"})):
        done = run_with_input(tree, dict(env, **extra), args=args)
        assert done.returncode == 0, done.stderr
        assert (tmp_path / "window-ran").read_text() == "window \n"
        (tmp_path / "window-ran").unlink()
    done = run_with_input(tree, dict(env, ZOLVET_RUN="sideways"))
    assert done.returncode == 2 and "use headless or window" in done.stderr


DESKTOP = Path(BUILD_DIR) / "src" / "bin" / "Zolvet" if BUILD_DIR else None


@pytest.mark.skipif(not (DESKTOP and DESKTOP.exists()), reason="the window program was not built")
@pytest.mark.parametrize("how", ["unset", "unreachable"])
def test_the_window_program_without_a_display_says_so_and_ends_with_status_1(tmp_path, how):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "d"), XDG_CONFIG_HOME=str(tmp_path / "c"),
               XDG_CACHE_HOME=str(tmp_path / "k"), XDG_RUNTIME_DIR=str(tmp_path))
    if how == "unreachable":
        env["DISPLAY"] = ":7391"
    done = subprocess.run([str(DESKTOP)], env=env, capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 1, done.stderr
    assert "Zolvet: no display to open a window on" in done.stderr
    assert "run zolvet-host" in done.stderr


def stale_socket(path: Path):
    """A socket file whose server has ended: the file stays, nothing listens."""
    import socket
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(str(path))
    sock.close()


def unused_x_number():
    listed = Path("/proc/net/unix").read_text()
    for number in range(7400, 7500):
        name = f"/tmp/.X11-unix/X{number}"
        if not os.path.lexists(name) and name not in listed:
            return number
    pytest.skip("no free X display number")


@pytest.mark.skipif(not HOST, reason="needs the built host (run through ctest)")
@pytest.mark.parametrize("how", ["stale X socket", "stale Wayland socket", "X on its abstract socket only"])
def test_the_run_command_asks_whether_a_server_listens_on_the_display(tmp_path, how):
    tree, env = run_tree(tmp_path)
    xvfb = None
    stale = None
    try:
        if how == "stale X socket":
            number = unused_x_number()
            Path("/tmp/.X11-unix").mkdir(mode=0o1777, exist_ok=True)
            stale = Path(f"/tmp/.X11-unix/X{number}")
            stale_socket(stale)
            env["DISPLAY"] = f":{number}.0"
        elif how == "stale Wayland socket":
            stale_socket(tmp_path / "wayland-gone")
            env["WAYLAND_DISPLAY"] = "wayland-gone"
        else:
            # A container that shares the host's network but not its /tmp
            # reaches the X server through the abstract socket alone.
            read_end, write_end = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24",
                                     "-nolisten", "tcp", "-nolisten", "unix"],
                                    pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_end)
            with os.fdopen(read_end, "rb") as numbers:
                number = numbers.readline().decode().strip()
            assert number, "Xvfb gave no display number"
            assert not os.path.exists(f"/tmp/.X11-unix/X{number}")
            env["DISPLAY"] = f":{number}"
        done = run_with_input(tree, env, line=CALL)
        assert done.returncode == 0, done.stderr
        if xvfb:
            assert (tmp_path / "window-ran").exists(), done.stderr
            assert "run.sh:" not in done.stderr
        else:
            assert not (tmp_path / "window-ran").exists()
            assert NO_DISPLAY_LINE in done.stderr
            assert any(json.loads(line).get("id") == 7 for line in done.stdout.splitlines() if line.startswith("{"))
    finally:
        if stale:
            stale.unlink(missing_ok=True)
        if xvfb:
            xvfb.terminate()
            xvfb.wait(timeout=30)
