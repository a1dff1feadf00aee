// The user's server address turned into what gRPC dials, and the checks on
// a request path. Pure text work; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zolvet::grpc_client {

// "http://" or "https://" kept as written; otherwise the one useTls asks for
// is put in front: "localhost:50051" without TLS is "http://localhost:50051".
std::string complete_address(std::string_view address, bool use_tls);

// The "host:port" gRPC dials for a completed address (port 443 or 80 by the
// scheme when none is written). Throws Error("invalid URI") when the address
// is not a URI with a host and an optional port.
std::string grpc_target(std::string_view completed);

// "/" + service + "/" + method; throws "Invalid gRPC path '<path>': <reason>"
// when that is not a valid URI path.
std::string request_path(std::string_view service, std::string_view method);

}  // namespace zolvet::grpc_client
