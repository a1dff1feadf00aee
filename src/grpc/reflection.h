// The client of the gRPC Server Reflection Protocol (v1alpha). Blocking, on
// a connection of its own: run it on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/descriptors.h"

namespace zolvet::grpc_client {

// The descriptors the server sends for `service`, or for every service it
// lists when none is given, all within 20 s ("Server reflection timed out
// after 20 s"). Files are added once their imports are in the pool.
ProtoPool reflect_services(std::string_view address, bool use_tls, const std::optional<std::string>& service);

// The pool a call uses: the .proto file when `proto_path` is given and not
// empty (and not inside the program's own folders), else reflection for the
// call's service.
ProtoPool load_call_descriptors(const std::optional<std::string>& proto_path, std::string_view address, bool use_tls,
                                std::string_view service, const std::vector<std::filesystem::path>& own_dirs);

}  // namespace zolvet::grpc_client
