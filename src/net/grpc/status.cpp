/*
 * Turns gRPC statuses and time limits into the texts users see. The short form, status_failure,
 * and the long one, status_text, both take the code's name from one table and the server's message
 * through status_message, so neither passes on invalid UTF-8 from it. Nothing here keeps state
 * between calls.
 */
#include "net/grpc/status.h"

#include <array>

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include "core/utf8.h"

namespace zolvet::grpc_client {
namespace {

struct CodeNames {
    std::string_view upper;
    std::string_view camel;
};
// The position is the numeric code, so the order must not change: NOT_FOUND is 5 and sits at index
// 5.
constexpr std::array<CodeNames, 17> kCodes = {{
    {"OK", "Ok"},
    {"CANCELLED", "Cancelled"},
    {"UNKNOWN", "Unknown"},
    {"INVALID_ARGUMENT", "InvalidArgument"},
    {"DEADLINE_EXCEEDED", "DeadlineExceeded"},
    {"NOT_FOUND", "NotFound"},
    {"ALREADY_EXISTS", "AlreadyExists"},
    {"PERMISSION_DENIED", "PermissionDenied"},
    {"RESOURCE_EXHAUSTED", "ResourceExhausted"},
    {"FAILED_PRECONDITION", "FailedPrecondition"},
    {"ABORTED", "Aborted"},
    {"OUT_OF_RANGE", "OutOfRange"},
    {"UNIMPLEMENTED", "Unimplemented"},
    {"INTERNAL", "Internal"},
    {"UNAVAILABLE", "Unavailable"},
    {"DATA_LOSS", "DataLoss"},
    {"UNAUTHENTICATED", "Unauthenticated"},
}};

// A code outside the table is reported as UNKNOWN, as gRPC itself does.
const CodeNames& names_of(grpc::StatusCode code) {
    // A negative code becomes a huge std::size_t here, so the one upper bound check catches it
    // too.
    auto index = static_cast<std::size_t>(code);
    return index < kCodes.size() ? kCodes[index] : kCodes[2];
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool printable(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

}  // namespace

std::string timed_out(std::string_view label, std::chrono::seconds limit) {
    return fmt::format("{} timed out after {} s", label, limit.count());
}

std::string_view status_name(grpc::StatusCode code) { return names_of(code).upper; }

std::string status_message(const grpc::Status& status) { return utf8_lossy(status.error_message()); }

// The stream code cuts the first five characters, "gRPC ", off this text, so that prefix must keep
// its length.
std::string status_failure(const grpc::Status& status) {
    auto code = static_cast<int>(status.error_code());
    if (code < 0 || code > 16) code = 2;
    return fmt::format("gRPC {} ({}): {}", status_name(status.error_code()), code, status_message(status));
}

// Reads the context's metadata, which gRPC allows only once the call has finished.
std::string status_text(const grpc::Status& status, const grpc::ClientContext& context) {
    std::string details = "[";
    for (std::size_t i = 0; i < status.error_details().size(); ++i) {
        if (i) details += ", ";
        // Without the cast to unsigned char, byte 0xFF could print as -1 instead of 255.
        details += std::to_string(static_cast<unsigned char>(status.error_details()[i]));
    }
    details += "]";
    std::string metadata = "{";
    bool first = true;
    auto add = [&](const std::multimap<grpc::string_ref, grpc::string_ref>& entries) {
        for (const auto& [key, value] : entries) {
            std::string_view k(key.data(), key.size());
            std::string_view v(value.data(), value.size());
            // Keys ending in "-bin" carry binary values by gRPC's convention, so they are left out
            // like unprintable ones.
            if (k.ends_with("-bin") || !printable(v)) continue;
            if (!first) metadata += ", ";
            first = false;
            metadata += quoted(k) + ": " + quoted(v);
        }
    };
    add(context.GetServerInitialMetadata());
    add(context.GetServerTrailingMetadata());
    metadata += "}";
    return fmt::format("status: {}, message: {}, details: {}, metadata: {}", names_of(status.error_code()).camel,
                       quoted(status_message(status)), details, metadata);
}

}  // namespace zolvet::grpc_client
