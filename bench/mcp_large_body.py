#!/usr/bin/python3
"""1 MB request bodies on one kept-alive connection to the MCP endpoint of
zolvet-host, beside a plain Node http server doing the same work: read the
whole body, parse it as JSON and answer the JSON-RPC ping's small result.
The body is a `ping` whose params carry 1 MB of text (the endpoint reads
and parses it whole, then answers). One Python client, the same bytes to
each; `rounds` alternating rounds of `calls` calls per side, the median
call of each round, the ratio of the medians of the rounds.

usage: bench/mcp_large_body.py <path to zolvet-host, Release build> [calls=100] [rounds=7]
"""
import http.client
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mcp_endpoint import TOKEN, free_port, start_endpoint, wait_port  # noqa: E402

SIZE = 1_000_000
NODE_SERVER = r"""
const http = require('http');
const server = http.createServer((req, res) => {
  const parts = [];
  req.on('data', (part) => parts.push(part));
  req.on('end', () => {
    const body = JSON.parse(Buffer.concat(parts).toString('utf8'));
    const answer = JSON.stringify({jsonrpc: '2.0', id: body.id, result: {}});
    res.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(answer)});
    res.end(answer);
  });
});
server.keepAliveTimeout = 60000;
server.listen(Number(process.argv[1]), '127.0.0.1', () => console.log('listening'));
"""


def body():
    head = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": ""}})
    pad = "x" * (SIZE - len(head))
    text = head.replace('"pad": ""', f'"pad": "{pad}"')
    assert len(text) == SIZE
    return text.encode()


def round_of(conn, headers, payload, calls):
    times = []
    for _ in range(calls):
        started = time.perf_counter()
        conn.request("POST", "/mcp", payload, headers)
        answer = conn.getresponse()
        reply = answer.read()
        times.append(time.perf_counter() - started)
        assert answer.status == 200, (answer.status, reply[:200])
        assert json.loads(reply)["result"] == {}, reply[:200]
    return statistics.median(times)


def main():
    host_bin = sys.argv[1]
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    payload = body()
    with tempfile.TemporaryDirectory() as home:
        host, port = start_endpoint(host_bin, home)
        node_port = free_port()
        node = subprocess.Popen(["node", "-e", NODE_SERVER, str(node_port)], stdout=subprocess.PIPE, text=True)
        try:
            wait_port(port)
            assert node.stdout.readline().strip() == "listening"
            ours = http.client.HTTPConnection("127.0.0.1", port)
            theirs = http.client.HTTPConnection("127.0.0.1", node_port)
            our_headers = {"Host": f"127.0.0.1:{port}", "Content-Type": "application/json",
                           "Authorization": f"Bearer {TOKEN}"}
            their_headers = {"Content-Type": "application/json"}
            round_of(ours, our_headers, payload, 10)
            round_of(theirs, their_headers, payload, 10)
            a, b = [], []
            for _ in range(rounds):
                a.append(round_of(ours, our_headers, payload, calls))
                b.append(round_of(theirs, their_headers, payload, calls))
        finally:
            node.terminate()
            node.wait(10)
            host.stdin.close()
            host.wait(30)
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"1 MB ping on one connection, {rounds} rounds of {calls}: zolvet {ma * 1000:.2f} ms "
          f"({min(a) * 1000:.2f}-{max(a) * 1000:.2f}), node http {mb * 1000:.2f} ms "
          f"({min(b) * 1000:.2f}-{max(b) * 1000:.2f}), ratio {ma / mb:.2f}x")
    print(f"load average {' '.join(Path('/proc/loadavg').read_text().split()[:3])}")


if __name__ == "__main__":
    main()
