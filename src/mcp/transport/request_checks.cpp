/*
 * Judges an HTTP request by its head and its token, before its JSON is parsed. check_request_head
 * returns the answer of the first check that fails, or nullopt when the request may go on.
 * bearer_token_accepted yields only a yes or no, so choosing the status for a refused token is
 * left to the caller. No state is kept between calls.
 */
#include "mcp/transport/request_checks.h"

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/hex.h"
#include "core/white_space.h"
#include "mcp/errors.h"

namespace zolvet::mcp {
namespace {

McpReply invalid_request(std::uint16_t status) { return {status, mcp_error_response(nullptr, kInvalidRequest), {}}; }

}  // namespace

std::string request_path(std::string_view target) {
    target = target.substr(0, target.find('?'));
    return target.empty() ? std::string("/") : std::string(target);
}

std::optional<McpReply> check_request_head(const McpHttpRequest& request, std::uint16_t port) {
    std::optional<std::string_view> host = first_header(request.headers, "host");
    if (!host) return invalid_request(400);
    // The port is part of the comparison: with port 8080, "localhost:8080" passes, while
    // "localhost" and "LOCALHOST:8080" get 403.
    if (*host != fmt::format("127.0.0.1:{}", port) && *host != fmt::format("localhost:{}", port)) {
        return invalid_request(403);
    }
    // A request without an Origin passes; one that is present must match exactly, so "null" is
    // refused too.
    if (std::optional<std::string_view> origin = first_header(request.headers, "origin")) {
        if (*origin != fmt::format("http://127.0.0.1:{}", port) && *origin != fmt::format("http://localhost:{}", port)) {
            return invalid_request(403);
        }
    }
    if (request.path != kMcpPath) return McpReply{404, {}, {}};
    if (request.method != "POST") return McpReply{405, {}, {}};
    std::optional<std::string_view> type = first_header(request.headers, "content-type");
    // Parameters and letter case don't count: "Application/JSON; charset=utf-8" is cut at ";" and
    // lower-cased before the comparison.
    if (!type || ascii_lower(trim_white_space(type->substr(0, type->find(';')))) != "application/json") {
        return McpReply{415, {}, {}};
    }
    if (request.too_large) return McpReply{413, {}, {}};
    return std::nullopt;
}

bool bearer_token_accepted(const RequestHeaders& headers, const std::optional<std::string>& token_hash,
                           const std::function<bool(std::string_view)>& other_hash_accepted) {
    if (!token_hash) return false;
    std::optional<std::string_view> authorization = first_header(headers, "authorization");
    if (!authorization || authorization->size() < 7) return false;
    if (!authorization->starts_with("Bearer ") && !authorization->starts_with("bearer ")) return false;
    std::string presented = sha256_hex(trim_white_space(authorization->substr(7)));
    if (constant_time_equal(presented, *token_hash)) return true;
    return other_hash_accepted && other_hash_accepted(presented);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered with OR instead of returning at the first one, so the time taken
    // doesn't tell how many leading bytes matched.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace zolvet::mcp
