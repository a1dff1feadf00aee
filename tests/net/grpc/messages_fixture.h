// The demo .proto compiled once for the message tests.
#pragma once

#include <string>

#include "net/grpc/descriptors.h"

namespace zolvet::grpc_client::test {

inline const ProtoPool& demo_pool() {
    static const ProtoPool pool = compile_proto_file(std::string(ZOLVET_TEST_PROTOS) + "/demo.proto");
    return pool;
}

inline const google::protobuf::Descriptor& demo_type(const std::string& name) {
    return *demo_pool().pool->FindMessageTypeByName(name);
}

}  // namespace zolvet::grpc_client::test
