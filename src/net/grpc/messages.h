// Request and response messages of a call whose types come from a
// descriptor pool: JSON text in, wire bytes out, and back. Any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace zolvet::grpc_client {

// The first JSON value of `json` (nesting at most 128 levels; text after it
// is not looked at) as a message of `type`, in the wire format. Member names
// must name fields of the type (map keys excepted). Failures read
// "<problem> at line <L> column <C>".
std::string encode_request_json(const google::protobuf::Descriptor& type, std::string_view json);

// The bytes as a message of `type`, written as compact JSON. Undecodable
// bytes fail with "failed to decode Protobuf message: <field path>: <problem>".
std::string decode_response_json(const google::protobuf::Descriptor& type, std::string_view bytes);

using RequestMetadata = std::map<std::string, std::string>;

// The user's pairs as request metadata: keys lower-cased, the last value of
// a key kept. Keys must be [0-9a-z_.-]+ without a "-bin" ending and values
// printable ASCII, which is what gRPC core accepts (anything else would stop
// the process when the call starts).
RequestMetadata build_request_metadata(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zolvet::grpc_client
