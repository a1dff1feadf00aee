"""Real git peers on 127.0.0.1 for the git commands: bare repositories built
with the git CLI and served by git daemon, and helpers that read results back
with the CLI."""
import os
import subprocess
from pathlib import Path

import pytest

from http_fixtures import free_port, wait_port

GIT_ENV = {"GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.invalid", "GIT_COMMITTER_NAME": "T",
           "GIT_COMMITTER_EMAIL": "t@example.invalid", "GIT_CONFIG_NOSYSTEM": "1", "HOME": "/nonexistent"}


def git(*args, cwd=None, check=True):
    env = dict(os.environ)
    env.update(GIT_ENV)
    out = subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True, text=True)
    if check and out.returncode != 0:
        raise RuntimeError(f"git {args}: {out.stderr}")
    return out.stdout.strip()


def mirror_path(host, name="repo", kind="workspace-mirror"):
    return str(host.data_dir / "users" / "acct1" / kind / name)


def make_bare(root: Path, name: str, files=None, branch="main"):
    """A bare repository root/name.git, with one commit of `files` when given."""
    bare = root / f"{name}.git"
    git("init", "-q", "--bare", "-b", branch, str(bare))
    if files:
        work = root / f"{name}-seed"
        git("init", "-q", "-b", branch, str(work))
        for rel, data in files.items():
            p = work / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(data, tuple) and data[0] == "link":
                os.symlink(data[1], p)
            else:
                p.write_text(data)
        git("add", "-A", cwd=work)
        git("commit", "-q", "-m", "seed", cwd=work)
        git("push", "-q", str(bare), f"{branch}:{branch}", cwd=work)
    return bare


class GitDaemon:
    def __init__(self, root: Path):
        self.root = root
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["git", "daemon", "--listen=127.0.0.1", f"--port={self.port}", f"--base-path={root}", "--export-all",
             "--enable=receive-pack", "--reuseaddr", str(root)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_port(self.port, self.proc)

    def url(self, name):
        return f"git://127.0.0.1:{self.port}/{name}.git"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def git_daemon(tmp_path):
    root = tmp_path / "served"
    root.mkdir()
    d = GitDaemon(root)
    yield d
    d.stop()
