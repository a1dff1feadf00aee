// Texts for gRPC statuses and time limits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace grpc {
class ClientContext;
}

namespace zolvet::grpc_client {

constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kReflectionLimit{20};
constexpr std::chrono::seconds kCallLimit{60};
constexpr std::string_view kConnectLabel = "Connecting to the gRPC server";
constexpr std::string_view kReflectionLabel = "Server reflection";
constexpr std::string_view kCallLabel = "The gRPC call";

// "<label> timed out after <seconds> s".
std::string timed_out(std::string_view label, std::chrono::seconds limit);

// The standard's name of a code: "NOT_FOUND".
std::string_view status_name(grpc::StatusCode code);

// The server's message as valid UTF-8: it arrives percent-decoded into
// whatever bytes the server sent.
std::string status_message(const grpc::Status& status);

// "gRPC NOT_FOUND (5): <message>".
std::string status_failure(const grpc::Status& status);

// The client's text form of a status, used by reflection errors:
// status: Unimplemented, message: "...", details: [...], metadata: {...}
std::string status_text(const grpc::Status& status, const grpc::ClientContext& context);

}  // namespace zolvet::grpc_client
