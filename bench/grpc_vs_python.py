#!/usr/bin/python3
"""gRPC calls through zolvet-host against Debian's Python grpcio client, on
the Python test server of tests/e2e (grpc_server.py), side by side:

  (a) `calls` sequential call_grpc_unary calls with protoPath (each compiles
      the .proto file and opens its own connection, as the program does);
      the Python client makes the same calls, each on a fresh channel.
  (b) one server stream of `messages` small messages through
      call_grpc_server_stream (every message an event on standard output);
      the Python client reads the same stream. Messages per second compared.

usage: bench/grpc_vs_python.py <path to zolvet-host, Release build> [calls=1000] [messages=100000]
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

E2E = Path(__file__).resolve().parents[1] / "tests" / "e2e"
sys.path.insert(0, str(E2E))

from grpc_fixtures import PROTOS, GrpcServer, generate_stubs  # noqa: E402


class Host:
    def __init__(self, binary, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
                   XDG_CACHE_HOME=f"{home}/cache")
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.next_id = 1

    def send(self, cmd, args):
        call_id = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        return call_id

    def wait(self, predicate):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if predicate(msg):
                return msg
        raise RuntimeError("host ended")

    def call(self, cmd, args):
        call_id = self.send(cmd, args)
        msg = self.wait(lambda m: m.get("id") == call_id)
        if "err" in msg:
            raise RuntimeError(msg["err"])
        return msg["ok"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(60)


def main():
    host_binary = sys.argv[1]
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    messages = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
    with tempfile.TemporaryDirectory() as tmp:
        stubs = generate_stubs(Path(tmp) / "stubs")
        sys.path.insert(0, str(stubs))
        import grpc
        import demo_pb2
        import demo_pb2_grpc

        server = GrpcServer([sys.executable, str(E2E / "grpc_server.py"), str(stubs)])
        host = Host(host_binary, tmp)
        try:
            args = {"address": server.address, "service": "demo.Greeter", "method": "SayHello",
                    "requestJson": '{"name":"bench"}', "metadata": [], "useTls": False,
                    "protoPath": str(PROTOS / "demo.proto")}
            host.call("call_grpc_unary", args)  # warm-up
            start = time.monotonic()
            for _ in range(calls):
                host.call("call_grpc_unary", args)
            host_unary = time.monotonic() - start

            start = time.monotonic()
            for _ in range(calls):
                with grpc.insecure_channel(server.address) as channel:
                    demo_pb2_grpc.GreeterStub(channel).SayHello(demo_pb2.HelloRequest(name="bench"))
            python_unary = time.monotonic() - start

            stream_args = dict(args, method="Stream", requestJson=json.dumps({"count": messages}), streamId="bench")
            start = time.monotonic()
            host.send("call_grpc_server_stream", stream_args)
            seen = 0

            def count(msg):
                nonlocal seen
                if msg.get("event") == "grpc-stream-bench":
                    seen += 1
                if "err" in msg or msg.get("event") == "grpc-stream-bench-error":
                    raise RuntimeError(msg)
                return msg.get("event") == "grpc-stream-bench-done"

            host.wait(count)
            host_stream = time.monotonic() - start
            assert seen == messages, seen

            start = time.monotonic()
            with grpc.insecure_channel(server.address) as channel:
                got = sum(1 for _ in demo_pb2_grpc.GreeterStub(channel).Stream(demo_pb2.StreamRequest(count=messages)))
            python_stream = time.monotonic() - start
            assert got == messages
        finally:
            host.close()
            server.close()

    print(f"(a) {calls} unary calls: zolvet-host {host_unary:.2f} s ({host_unary / calls * 1000:.2f} ms/call), "
          f"python grpcio {python_unary:.2f} s ({python_unary / calls * 1000:.2f} ms/call), "
          f"ratio {host_unary / python_unary:.2f}x (goal <= 1.5x)")
    host_rate = messages / host_stream
    python_rate = messages / python_stream
    print(f"(b) stream of {messages}: zolvet-host {host_rate:,.0f} msg/s, python grpcio {python_rate:,.0f} msg/s, "
          f"{host_rate / python_rate * 100:.0f}% (goal >= 50%)")


if __name__ == "__main__":
    main()
