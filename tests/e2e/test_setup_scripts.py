"""The README's two set-up commands with a build that fails: each must end
non-zero and show why (the failed step, the compiler's or linker's message,
a step the kernel ended), although a successful build stays quiet."""
import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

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
