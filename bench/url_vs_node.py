#!/usr/bin/env python3
"""URL parsing: our parser against Node's URL on the same 100,000 URLs.

Usage: bench/url_vs_node.py build/bench/bench/url_parse_bench
Prints both rates (best of 5 rounds each) and the ratio.
"""
import random
import subprocess
import sys
import tempfile

NODE = r"""
const fs = require('fs');
const urls = fs.readFileSync(process.argv[1], 'utf8').split('\n').filter(Boolean);
let best = 0, total = 0;
for (let r = 0; r < 5; r++) {
  const t = process.hrtime.bigint();
  for (const u of urls) { try { total += new URL(u).href.length; } catch (e) {} }
  const s = Number(process.hrtime.bigint() - t) / 1e9;
  best = Math.max(best, urls.length / s);
}
console.log(Math.round(best));
"""


def corpus(n=100_000):
    rnd = random.Random(7)
    hosts = ["example.com", "EXAMPLE.org", "b\u00fccher.de", "xn--nxasmq6b.com", "\u4f8b\u3048.test",
             "127.0.0.1", "0x7f.1", "[::1]", "[2001:db8::ff00:42:8329]", "sub.domain.example.net",
             "localhost", "192.168.0.1"]
    paths = ["/", "/a/b/c", "/a/./b/../c", "/%2e%2e/x", "/search", "/\u00fc/\u00e9", "/api/v1/items/42"]
    queries = ["", "?q=1", "?a=b&c=d", "?x=\u00e9 y", "?utm_source=mail&utm_medium=link"]
    frags = ["", "#top", "#s\u00e9ction"]
    schemes = ["http", "https", "https", "ws", "ftp"]
    ports = ["", "", ":8080", ":443", ":80"]
    out = []
    for _ in range(n):
        out.append(f"{rnd.choice(schemes)}://{rnd.choice(hosts)}{rnd.choice(ports)}"
                   f"{rnd.choice(paths)}{rnd.choice(queries)}{rnd.choice(frags)}")
    return out


def main():
    ours_bin = sys.argv[1]
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False, encoding="utf-8") as f:
        f.write("\n".join(corpus()) + "\n")
        path = f.name
    with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False) as js:
        js.write(NODE)
        script = js.name
    ours = float(subprocess.check_output([ours_bin, path, "5"]).strip())
    node = float(subprocess.check_output(["node", script, path]).strip())
    print(f"ours: {ours:,.0f} URLs/s  node: {node:,.0f} URLs/s  ratio: {ours / node:.2f}x")


if __name__ == "__main__":
    main()
