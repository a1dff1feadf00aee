// The JSON-RPC error answers of the MCP endpoint and the server's fixed
// vocabulary of codes and messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace zolvet::mcp {

struct McpErrorCode {
    std::int32_t code;
    std::string_view message;
};

inline constexpr McpErrorCode kParseError{-32700, "Parse error"};
inline constexpr McpErrorCode kInvalidRequest{-32600, "Invalid request"};
inline constexpr McpErrorCode kMethodNotFound{-32601, "Method not found"};
inline constexpr McpErrorCode kInvalidParams{-32602, "Invalid params"};
inline constexpr McpErrorCode kUnknownTool{-32602, "Unknown tool"};
inline constexpr McpErrorCode kResourceNotFound{-32602, "Resource not found"};
inline constexpr McpErrorCode kInternalError{-32603, "Internal error"};
inline constexpr McpErrorCode kUnsupportedProtocolVersion{-32022, "Unsupported protocol version"};
inline constexpr McpErrorCode kNoSubscriptionStream{1002, "No subscription stream is available"};

// {"jsonrpc": "2.0", "id": id, "error": {"code", "message", "data"?}}; `data`
// only when given (a given null is written).
Json mcp_error_response(const Json& id, std::int32_t code, std::string_view message,
                        const std::optional<Json>& data = std::nullopt);
inline Json mcp_error_response(const Json& id, McpErrorCode error, const std::optional<Json>& data = std::nullopt) {
    return mcp_error_response(id, error.code, error.message, data);
}

}  // namespace zolvet::mcp
