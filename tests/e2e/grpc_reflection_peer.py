"""A hostile peer of the v1alpha server reflection protocol, on Debian's
python3-grpcio. The messages are written by hand (a few fields of the
protocol), the file descriptors with python3-protobuf.

usage: grpc_reflection_peer.py SCENARIO
  chain N   one service whose file imports a chain of N files, each file
            sent before the one it imports
  flood N   one service, then N answers of ~1 MiB, each a new file
  repeat N  one service, then the same ~1 MiB file N times
  gzip N    every answer gzip-compressed, the service list padded to N MiB
Prints the port it listens on, then serves until terminated.
"""
import sys
from concurrent import futures

import grpc
from google.protobuf import descriptor_pb2

METHOD = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"
PAD = "p" * (1024 * 1024)


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def request_kind(data):
    """The number of the request's first field after host (4: symbol, 7: list)."""
    i = 0
    while i < len(data):
        key, i = read_varint(data, i)
        length, i = read_varint(data, i)
        if key >> 3 != 1:
            return key >> 3
        i += length
    return 0


def read_varint(data, i):
    shift = value = 0
    while True:
        byte = data[i]
        i += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, i


def list_answer(names):
    services = b"".join(field(1, field(1, n.encode())) for n in names)
    return field(6, services)


def files_answer(files):
    return field(4, b"".join(field(1, f) for f in files))


def service_file(name, package, imports=(), pad=False):
    f = descriptor_pb2.FileDescriptorProto(name=name, package=package, syntax="proto3")
    f.dependency.extend(imports)
    f.message_type.add(name="Req")
    service = f.service.add(name="S")
    service.method.add(name="M", input_type=f".{package}.Req", output_type=f".{package}.Req")
    if pad:
        f.options.java_package = PAD
    return f.SerializeToString()


def plain_file(name, imports=(), pad=False):
    f = descriptor_pb2.FileDescriptorProto(name=name, syntax="proto3")
    f.dependency.extend(imports)
    if pad:
        f.options.java_package = PAD
    return f.SerializeToString()


def answers(scenario, count):
    if scenario == "chain":
        files = [service_file("c0.proto", "chain", ["c1.proto"])]
        files += [plain_file(f"c{i}.proto", [f"c{i + 1}.proto"] if i + 1 < count else []) for i in range(1, count)]
        for start in range(0, count, 100):
            yield files_answer(files[start:start + 100])
    elif scenario == "flood":
        yield files_answer([service_file("f0.proto", "flood")])
        for i in range(1, count):
            yield files_answer([plain_file(f"f{i}.proto", pad=True)])
    elif scenario == "repeat":
        same = service_file("r0.proto", "flood", pad=True)
        for _ in range(count):
            yield files_answer([same])


def handler(scenario, count):
    service = {"chain": "chain.S", "flood": "flood.S", "repeat": "flood.S", "gzip": "gzip.S"}[scenario]

    def info(requests, context):
        if scenario == "gzip":
            context.set_compression(grpc.Compression.Gzip)
            yield list_answer([service, "p" * (count * 1024 * 1024)])
            return
        for request in requests:
            if request_kind(request) == 7:
                yield list_answer([service, "grpc.reflection.v1alpha.ServerReflection"])
            else:
                yield from answers(scenario, count)
    return grpc.stream_stream_rpc_method_handler(info)


class Generic(grpc.GenericRpcHandler):
    def __init__(self, scenario, count):
        self.method = handler(scenario, count)

    def service(self, call_details):
        return self.method if call_details.method == METHOD else None


def main():
    scenario, count = sys.argv[1], int(sys.argv[2])
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4),
                         options=[("grpc.max_send_message_length", -1)])
    server.add_generic_rpc_handlers((Generic(scenario, count),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
