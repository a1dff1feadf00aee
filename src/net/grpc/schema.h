// The schema record the interface's gRPC panel shows: services, methods and
// the fields of every request and response type.
#pragma once

#include "core/json.h"
#include "net/grpc/descriptors.h"

namespace zolvet::grpc_client {

// {"services": [...], "message_schemas": {...}}: services file by file in
// pool order; message_schemas holds only the methods' own input and output
// types, fields by ascending number.
Json build_proto_schema(const ProtoPool& pool);

}  // namespace zolvet::grpc_client
