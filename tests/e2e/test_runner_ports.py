"""Run ports through zolvet-host: the readiness probe, the free-port search
over ports taken in several ways, and the configuration override."""
import json
import socket

import pytest


def sock(family, listen):
    s = socket.socket(family, socket.SOCK_STREAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    return s


def take(port, family, listen):
    s = sock(family, listen)
    s.bind(("127.0.0.1" if family == socket.AF_INET else "::1", port))
    if listen:
        s.listen(8)
    return s


def free_run(length):
    """A run of `length` consecutive ports free on both loopbacks, below the
    range the kernel picks local ports from (32768 and up by default), so
    that no other program's connection takes one of them meanwhile."""
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    for base in range(20000, low - length, 97):
        held = []
        try:
            for p in range(base, base + length):
                held += [take(p, socket.AF_INET, False), take(p, socket.AF_INET6, False)]
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    pytest.skip("no free run of ports")


def test_ready_and_free_port_skip_ports_taken_every_way(host):
    base = free_run(6)
    held = [take(base, socket.AF_INET, True),        # listening on IPv4
            take(base + 1, socket.AF_INET6, True),   # listening on IPv6 only
            take(base + 2, socket.AF_INET, False),   # bound, not listening
            take(base + 3, socket.AF_INET6, False)]  # bound on IPv6 only
    try:
        assert [host.call("run_port_ready", {"port": p}) for p in (base, base + 1, base + 2, base + 5, 0)] == \
            [True, True, False, False, False]
        assert host.call("run_free_port", {"from": base}) == base + 4
    finally:
        for s in held:
            s.close()
    assert host.call("run_free_port", {"from": base}) == base


def test_free_port_range(host):
    assert 1024 <= host.call("run_free_port", {"from": 80}) <= 1224
    err = host.error_of("run_free_port", {"from": 65536})
    assert err.startswith("invalid args `from` for command `run_free_port`: ")


def test_free_port_gives_up_after_the_range(host):
    held = [take(65535, socket.AF_INET, True)] if free_run_at(65535) else []
    try:
        if held:
            assert host.error_of("run_free_port", {"from": 65535}) == "no_free_port"
    finally:
        for s in held:
            s.close()


def free_run_at(port):
    try:
        take(port, socket.AF_INET, False).close()
        return True
    except OSError:
        return False


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "web").mkdir(parents=True)
    (root / "web" / "package.json").write_text(json.dumps({"scripts": {
        "dev": "vite", "next": "next dev", "cra": "react-scripts start", "both": "storybook dev & vite"}}))
    return root


def override(host, root, config, port=5173):
    msg = host.answer(host.send("run_port_override", {"dir": str(root), "configuration": config, "port": port}))
    return msg.get("ok", msg.get("err"))


def test_override_rows(host, project):
    web = {"cwd": "web"}
    cases = [
        (["npm", ["run", "dev"]], ["run", "dev", "--", "--port", "5173", "--strictPort"], "vite"),
        (["npm", ["run", "dev", "--", "x"]], ["run", "dev", "--", "x", "--port", "5173", "--strictPort"], "vite"),
        (["pnpm", ["next"]], ["next", "-p", "5173"], "next"),
        (["npx", ["vite"]], ["vite", "--port", "5173", "--strictPort"], "vite"),
        (["yarn", ["-s", "/opt/bin/ASTRO"]], ["-s", "/opt/bin/ASTRO", "--port", "5173"], "astro"),
        (["bun", ["run", "cra"]], ["run", "cra"], "cra"),
        (["npm", ["run", "both"]], ["run", "both", "--", "-p", "5173"], "storybook"),
        (["/opt/vite.cmd", []], [], "env"),
        (["npm", ["vitest"]], ["vitest"], "env"),
    ]
    for (exe, args), want_args, how in cases:
        out = override(host, project, {"name": "a", "runtimeExecutable": exe, "runtimeArgs": args,
                                       "env": {"PORT": "1", "A": "x"}, **web})
        assert out == {"configuration": {"name": "a", "runtimeExecutable": exe, "runtimeArgs": want_args,
                                         "port": 5173, "cwd": "web", "env": {"A": "x", "PORT": "5173"}},
                       "how": how}, (exe, args)


def test_override_errors(host, project):
    base = {"name": "a", "runtimeExecutable": "npx"}
    full = [f"a{i}" for i in range(62)]
    assert override(host, project, {**base, "runtimeArgs": full + ["vite"]}) == "too_many_args"
    assert override(host, project, {**base, "runtimeArgs": full + ["x", "y"]})["how"] == "env"
    assert override(host, project, {**base, "port": 0}) == "bad_port"
    assert override(host, project, {**base, "cwd": "nowhere"}) == "cwd_not_found"
    assert override(host, project / "nope", base) == "repo_not_found"
    assert override(host, project, base, port=0) == "bad_port"
