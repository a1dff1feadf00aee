/*
 * Pins down the checks made on a request's head and bearer token before its body matters. The
 * first test builds requests by hand, passes them to check_request_head with a fixed port and
 * compares the outcome as one string, so status and error body are checked together. The second
 * hands bearer_token_accepted small header lists, a stored hash and an optional callback. No
 * socket or server is involved.
 */
#include "mcp/transport/request_checks.h"

#include <gtest/gtest.h>

#include <string>


namespace zolvet::mcp {
namespace {

constexpr std::uint16_t kPort = 8762;

// The target goes through request_path, so a query is cut off before the check: "/mcp?x=1" is
// tested as "/mcp". The too_large flag is set directly, which lets a row test the size refusal
// without a large body.
McpHttpRequest request(std::string_view method, std::string_view target, RequestHeaders headers, bool too_large = false) {
    McpHttpRequest r;
    r.method = std::string(method);
    r.path = request_path(target);
    r.headers = std::move(headers);
    r.too_large = too_large;
    return r;
}

// "-" for a request that passes, else the status and the body's JSON.
std::string verdict(const McpHttpRequest& r) {
    std::optional<McpReply> reply = check_request_head(r, kPort);
    if (!reply) return "-";
    // A reply without a body yields the bare status, such as "405", so the table also proves that
    // those refusals carry no JSON.
    return std::to_string(reply->status) + (reply->body ? " " + to_compact(*reply->body) : "");
}

const std::string kInvalid = R"(403 {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})";
const std::pair<std::string, std::string> kHost{"host", "127.0.0.1:8762"};
const std::pair<std::string, std::string> kJson{"content-type", "application/json"};

TEST(CheckRequestHead, Table) {
    struct Case {
        McpHttpRequest request;
        std::string expected;
    };
    // Several rows break two rules at once to fix which refusal wins. A missing Host gives 400
    // even for a GET on another path, a wrong Host gives 403 even with too_large set, and a wrong
    // method or content type gives 405 or 415 ahead of 413. Reordering the checks changes these
    // answers.
    const Case cases[] = {
        {request("POST", "/mcp", {kHost, kJson}), "-"},
        {request("POST", "/mcp", {{"host", "localhost:8762"}, kJson}), "-"},
        {request("POST", "/mcp", {{"host", "LOCALHOST:8762"}, kJson}), kInvalid},
        {request("POST", "/mcp", {{"host", "localhost"}, kJson}), kInvalid},
        {request("POST", "/mcp", {{"host", "[::1]:8762"}, kJson}), kInvalid},
        {request("POST", "/mcp", {{"host", "127.0.0.1:8763"}, kJson}), kInvalid},
        {request("POST", "/mcp", {{"host", "evil:8762"}, kHost, kJson}), kInvalid},  // the first Host counts
        {request("GET", "/other", {kJson}), R"(400 {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
        {request("POST", "/mcp", {kHost, {"origin", "http://localhost:8762"}, kJson}), "-"},
        {request("POST", "/mcp", {kHost, {"origin", "http://127.0.0.1:8762"}, kJson}), "-"},
        {request("POST", "/mcp", {kHost, {"origin", "null"}, kJson}), kInvalid},
        {request("POST", "/mcp", {kHost, {"origin", "https://localhost:8762"}, kJson}), kInvalid},
        {request("GET", "/mcp", {kHost}), "405"},
        {request("POST", "/mcp/", {kHost, kJson}), "404"},
        {request("POST", "?x", {kHost, kJson}), "404"},
        {request("POST", "/mcp?x=1", {kHost, kJson}), "-"},
        {request("POST", "/mcp?x=1", {kHost, {"content-type", "text/json"}}), "415"},
        {request("POST", "/mcp", {kHost, {"content-type", "  Application/JSON ; charset=utf-8"}}), "-"},
        {request("POST", "/mcp", {kHost}), "415"},
        {request("POST", "/mcp", {kHost, {"content-type", "application/json-seq"}}), "415"},
        {request("POST", "/mcp", {kHost, kJson}, true), "413"},
        {request("POST", "/mcp", {{"host", "localhost"}, kJson}, true), kInvalid},
        {request("PUT", "/mcp", {kHost, kJson}, true), "405"},
        {request("POST", "/mcp", {kHost, {"content-type", "text/plain"}}, true), "415"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.method + " " + c.request.path);
        EXPECT_EQ(verdict(c.request), c.expected);
    }
    // An empty path becomes "/", which is why the "?x" row above expects 404.
    EXPECT_EQ(request_path("?x"), "/");
}

TEST(BearerTokenAccepted, SpellingsTrimAndOtherHashes) {
    const std::string token = "tok-123";
    const std::optional<std::string> hash = sha256_hex(token);
    // Leaving out `other` passes an empty std::function, so those calls rest on the stored hash
    // alone.
    auto accepted = [&](std::string_view value, std::function<bool(std::string_view)> other = {}) {
        return bearer_token_accepted({{"authorization", std::string(value)}}, hash, other);
    };
    EXPECT_TRUE(accepted("Bearer tok-123"));
    EXPECT_TRUE(accepted("bearer tok-123"));
    EXPECT_TRUE(accepted("Bearer   tok-123 \t"));
    // Two spellings of the scheme are accepted, "Bearer" and "bearer"; this is not a general
    // case-insensitive match.
    EXPECT_FALSE(accepted("BEARER tok-123"));
    EXPECT_FALSE(accepted("Token tok-123"));
    EXPECT_FALSE(accepted("Bearer tok-1234"));
    EXPECT_FALSE(accepted("Bearer"));
    EXPECT_FALSE(accepted("Bearer other", [](std::string_view) { return false; }));
    // The callback receives the hex hash of the presented token, not the token itself, and can
    // accept a token that the stored hash does not match.
    std::string other_hash = sha256_hex("other");
    EXPECT_TRUE(accepted("Bearer other", [&](std::string_view h) { return h == other_hash; }));
    // Without a stored hash even the right token is refused, so an unset token does not open the
    // endpoint.
    EXPECT_FALSE(bearer_token_accepted({{"authorization", "Bearer tok-123"}}, std::nullopt, {}));
    EXPECT_FALSE(bearer_token_accepted({}, hash, {}));
    // The first authorization header counts.
    EXPECT_FALSE(bearer_token_accepted({{"authorization", "Bearer x"}, {"authorization", "Bearer tok-123"}}, hash, {}));
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zolvet::mcp
