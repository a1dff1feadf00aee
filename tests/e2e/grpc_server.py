"""A gRPC test server on 127.0.0.1 for the end-to-end tests, on Debian's
python3-grpcio, with stubs that grpc_fixtures.py generates from grpc_protos/.

usage: grpc_server.py STUB_DIR [CERT KEY]
Prints the port it listens on, then serves until terminated.
"""
import sys
import time
from concurrent import futures

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
import demo_pb2  # noqa: E402
import demo_pb2_grpc  # noqa: E402
import plain_pb2  # noqa: E402
import plain_pb2_grpc  # noqa: E402


def user_metadata(context):
    return [f"{k}={v}" for k, v in context.invocation_metadata()
            if k.startswith("x-") or k in ("token", "note")]


class Greeter(demo_pb2_grpc.GreeterServicer):
    def SayHello(self, request, context):
        context.send_initial_metadata((("x-custom", "header"), ("x-header-only", "h")))
        context.set_trailing_metadata((("x-custom", "trailer"), ("token-bin", b"\x00\x01")))
        return demo_pb2.HelloReply(message=f"Hello {request.name}", count=request.count + 1,
                                   mood=request.mood, metadata=user_metadata(context))

    def Fail(self, request, context):
        if any(k == "x-latin1" for k, _ in context.invocation_metadata()):
            context.abort(grpc.StatusCode.NOT_FOUND, b"no such user: caf\xe9")  # a legacy server's bytes
        context.abort(grpc.StatusCode.NOT_FOUND, "no such user")

    def Stream(self, request, context):
        if request.mode == "none":
            return
        if request.mode == "boom":
            yield demo_pb2.HelloReply(message="first")
            context.abort(grpc.StatusCode.INTERNAL, "boom")
        if request.mode == "huge":
            # Encoded sizes: exactly 4 MiB (tag, 4-byte length, text), then one byte more.
            yield demo_pb2.HelloReply(message="a" * (4 * 1024 * 1024 - 5))
            yield demo_pb2.HelloReply(message="b" * (4 * 1024 * 1024 - 4))
            return
        if request.mode == "gzip":
            # `count` bytes of text, gzip-compressed whatever the client accepts.
            context.set_compression(grpc.Compression.Gzip)
            yield demo_pb2.HelloReply(message="a" * request.count)
            return
        if request.mode == "slow":
            for i in range(600):
                if not context.is_active():
                    return
                yield demo_pb2.HelloReply(message=f"slow {i}")
                time.sleep(1)
            return
        for i in range(request.count):
            yield demo_pb2.HelloReply(message=f"m{i}", count=i)

    def Chat(self, request_iterator, context):
        for r in request_iterator:
            yield demo_pb2.HelloReply(message=f"chat {r.name}")


class Plain(plain_pb2_grpc.PlainServicer):
    def Echo(self, request, context):
        return plain_pb2.Ping(text=request.text)

    def Twice(self, request, context):
        return plain_pb2.Ping(text=request.text * 2)


def main():
    # No send limit: the client's receive limit is what the tests look at.
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16), options=[("grpc.max_send_message_length", -1)])
    demo_pb2_grpc.add_GreeterServicer_to_server(Greeter(), server)
    plain_pb2_grpc.add_PlainServicer_to_server(Plain(), server)
    if len(sys.argv) > 3:
        with open(sys.argv[2], "rb") as c, open(sys.argv[3], "rb") as k:
            creds = grpc.ssl_server_credentials([(k.read(), c.read())])
        port = server.add_secure_port("127.0.0.1:0", creds)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
