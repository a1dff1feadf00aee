// The HTTP-level checks of an MCP request before its JSON is read: Host (the
// guard against DNS rebinding, so byte-equal only), Origin, path, method,
// content type, size, and the bearer token. Pure; any request-handler thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/hex.h"
#include "core/json.h"
#include "mcp/client_id.h"

namespace zolvet::mcp {

inline constexpr std::string_view kMcpPath = "/mcp";
inline constexpr std::size_t kMaxRequestBody = 1048576;

// One request as the checks see it.
struct McpHttpRequest {
    std::string method;
    std::string path;        // the target up to its first "?", "/" when that is empty
    RequestHeaders headers;  // request order, names in ASCII lower case, values as sent
    std::string body;        // empty when too_large
    bool too_large = false;  // declared or sent more than 1 MiB; its bytes were dropped
};

// The path of a request target: up to the first "?", "/" when empty.
std::string request_path(std::string_view target);

// What one request is answered with: a status, a JSON body or none (an
// empty body), and the session id header of an initialize answer.
struct McpReply {
    std::uint16_t status = 200;
    std::optional<Json> body;
    std::optional<std::string> session_id;
};

// The first failing check of Host, Origin, path, method, content type and
// size, in that order, as its answer; none when all pass.
std::optional<McpReply> check_request_head(const McpHttpRequest& request, std::uint16_t port);

// Whether the authorization header carries an accepted token: "Bearer " or
// "bearer ", the rest trimmed, its SHA-256 hex compared in constant time with
// `token_hash`, else offered to `other_hash_accepted` (when given). Without a
// token hash nothing is accepted. The token is never kept or logged.
bool bearer_token_accepted(const RequestHeaders& headers, const std::optional<std::string>& token_hash,
                           const std::function<bool(std::string_view)>& other_hash_accepted);

// Equal length and bytes, every byte compared.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zolvet::mcp
