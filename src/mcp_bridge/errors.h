// The bridge's own answers to the agent: JSON-RPC errors of code 1001 (and
// -32700 for a line that is not JSON), each text written once here.
#pragma once

#include <cstdint>
#include <string_view>

namespace zolvet::mcp_bridge {

inline constexpr std::int32_t kBridgeErrorCode = 1001;
inline constexpr std::int32_t kParseErrorCode = -32700;

inline constexpr std::string_view kParseError = "Parse error";
inline constexpr std::string_view kNotRunning =
    "Zolvet is not running, or you are signed out. Open Zolvet and sign in to Zolvet.";
inline constexpr std::string_view kUnfinished = "Zolvet did not finish answering";
inline constexpr std::string_view kTokenRejected =
    "HTTP 401: the MCP token was rejected (regenerate it in Zolvet \u2192 Settings \u2192 MCP)";
inline constexpr std::string_view kRefusedSuffix = ": Zolvet refused the request";
inline constexpr std::string_view kStreamClosed =
    "Zolvet closed the notification stream; send subscriptions/listen again";

}  // namespace zolvet::mcp_bridge
