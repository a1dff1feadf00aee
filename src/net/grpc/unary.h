// The unary call command's work.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/runtime.h"

namespace zolvet::grpc_client {

struct GrpcCallArgs {
    std::string address;
    std::string service;
    std::string method;
    std::string request_json;
    std::vector<std::pair<std::string, std::string>> metadata;
    bool use_tls = false;
    std::optional<std::string> proto_path;
};

// Answers {"message_json", "trailers", "grpc_status", "duration_ms"}. The
// preparation (descriptors, connection) runs on the blocking pool; the call
// itself waits holding no thread, for at most 60 s.
boost::asio::awaitable<Json> call_grpc_unary(Runtime& runtime, GrpcCallArgs args,
                                             std::vector<std::filesystem::path> own_dirs);

}  // namespace zolvet::grpc_client
