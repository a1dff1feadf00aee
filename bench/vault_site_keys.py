#!/usr/bin/env python3
"""Site keys: vault_site_keys against Debian's psl on the same 2,000 hosts.

Usage: bench/vault_site_keys.py build/release/src/bin/zolvet-host [ROUNDS]

Prints, for one fresh host, the first call (which builds the rule sets) and
the median of the later calls, each from sending the call to the end of its
answer; for psl, the wall time of one `psl --print-reg-domain` process keying
the same hosts read from its standard input (median of ROUNDS runs, default
20). The ratio of a warm call to psl is the figure to keep at or under 1.0x.
The answers of both are compared, so a fast wrong answer does not count.
"""
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_host import Host  # noqa: E402

RULES = Path(__file__).resolve().parents[1] / "src" / "core" / "public_suffix" / "data" / "public-suffix-list.txt"


def hosts(n=2000):
    """Names under rules of the built-in list, plus a few addresses and
    single labels, as a browser's saved logins would hold them."""
    rnd = random.Random(11)
    rules = [r for r in RULES.read_text(encoding="ascii").splitlines() if r and not r.startswith("//")]
    words = ["www", "mail", "login", "api", "shop", "accounts", "app", "portal", "auth", "my"]
    out = []
    while len(out) < n:
        pick = rnd.random()
        if pick < 0.03:
            out.append(f"10.{rnd.randrange(256)}.{rnd.randrange(256)}.{rnd.randrange(256)}")
            continue
        if pick < 0.05:
            out.append(rnd.choice(["localhost", "intranet", "router"]))
            continue
        rule = rnd.choice(rules).lstrip("!")
        if rule.startswith("*."):
            rule = "w" + rule[1:]
        labels = [rnd.choice(words) for _ in range(rnd.randrange(1, 3))] + [f"site{rnd.randrange(1000)}"]
        host = ".".join(labels + [rule])
        out.append(host.upper() if rnd.random() < 0.1 else host)
    return out


def psl_run(path):
    started = time.perf_counter()
    with open(path, "rb") as stdin:
        output = subprocess.run(["psl", "--print-reg-domain"], stdin=stdin, capture_output=True, check=True).stdout
    return time.perf_counter() - started, output.decode()


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    names = hosts()
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "hosts.txt"
        path.write_text("\n".join(names) + "\n", encoding="ascii")

        host = Host(binary, Path(tmp) / "home")
        try:
            host.call("deep_link_take_pending")  # the host is up
            first, keys = host.call_ok("vault_site_keys", {"hosts": names})
            warm = []
            for _ in range(rounds):
                elapsed, again = host.call_ok("vault_site_keys", {"hosts": names})
                assert again == keys
                warm.append(elapsed)
        finally:
            host.close()

        psl_times = []
        for _ in range(rounds):
            elapsed, output = psl_run(path)
            psl_times.append(elapsed)
        theirs = [line.rsplit(": ", 1)[1] for line in output.splitlines()]
        # psl keys addresses and single labels as names; those are null here.
        named = [i for i, n in enumerate(names) if "." in n and not n.replace(".", "").isdigit()]
        differ = sum(1 for i in named if (keys[i] or "(null)") != theirs[i])

    ours_ms = statistics.median(warm) * 1000
    psl_ms = statistics.median(psl_times) * 1000
    print(f"hosts: {len(names)}; names that psl's built-in edition keys otherwise: {differ}")
    print(f"vault_site_keys first call (builds the rules): {first * 1000:.2f} ms")
    print(f"vault_site_keys later calls (median of {rounds}): {ours_ms:.2f} ms")
    print(f"rule build, first call minus a later one: {(first - statistics.median(warm)) * 1000:.2f} ms")
    print(f"psl --print-reg-domain, one process (median of {rounds}): {psl_ms:.2f} ms")
    print(f"ratio later call / psl: {ours_ms / psl_ms:.2f}x; first call / psl: {first * 1000 / psl_ms:.2f}x")


if __name__ == "__main__":
    main()
