#include "mcp/transport/request_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "mcp/transport/http_request.h"
#include "memory_stream.h"

namespace zolvet::mcp {
namespace {

constexpr std::uint16_t kPort = 8762;

ReadRequest read_all(std::string_view raw, std::string* written = nullptr) {
    test::MemoryStream stream{raw, 1000};
    boost::beast::flat_buffer buffer;
    ReadRequest read = read_mcp_request(stream, buffer);
    if (written) *written = stream.written;
    return read;
}

std::string head_of(std::string_view method_target, std::string_view headers, std::string_view body) {
    return std::string(method_target) + " HTTP/1.1\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// "-" for a request that passes, else the status and the body's JSON.
std::string verdict(std::string_view raw) {
    ReadRequest read = read_all(raw);
    EXPECT_EQ(read.outcome, ReadOutcome::Request);
    std::optional<McpReply> reply = check_request_head(read.request, kPort);
    if (!reply) return "-";
    return std::to_string(reply->status) + (reply->body ? " " + to_compact(*reply->body) : "");
}

constexpr std::string_view kJson = "Content-Type: application/json\r\n";
constexpr std::string_view kInvalid = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})";

TEST(CheckRequestHead, Table) {
    struct Case {
        std::string raw;
        std::string expected;
    };
    const std::string good_host = "Host: 127.0.0.1:8762\r\n";
    const Case cases[] = {
        {head_of("POST /mcp", good_host + std::string(kJson), "{}"), "-"},
        {head_of("POST /mcp", "Host: localhost:8762\r\n" + std::string(kJson), "{}"), "-"},
        {head_of("POST /mcp", "Host: LOCALHOST:8762\r\n" + std::string(kJson), "{}"), "403 " + std::string(kInvalid)},
        {head_of("POST /mcp", "Host: localhost\r\n" + std::string(kJson), "{}"), "403 " + std::string(kInvalid)},
        {head_of("POST /mcp", "Host: [::1]:8762\r\n" + std::string(kJson), "{}"), "403 " + std::string(kInvalid)},
        {head_of("POST /mcp", "Host: 127.0.0.1:8763\r\n" + std::string(kJson), "{}"), "403 " + std::string(kInvalid)},
        // The first Host counts.
        {head_of("POST /mcp", "Host: evil:8762\r\n" + good_host + std::string(kJson), "{}"), "403 " + std::string(kInvalid)},
        {head_of("GET /other", std::string(kJson), ""), "400 " + std::string(kInvalid)},
        {head_of("POST /mcp", good_host + "Origin: http://localhost:8762\r\n" + std::string(kJson), "{}"), "-"},
        {head_of("POST /mcp", good_host + "Origin: null\r\n" + std::string(kJson), "{}"), "403 " + std::string(kInvalid)},
        {head_of("POST /mcp", good_host + "Origin: https://localhost:8762\r\n" + std::string(kJson), "{}"),
         "403 " + std::string(kInvalid)},
        {head_of("GET /mcp", good_host, ""), "405"},
        {head_of("POST /mcp/", good_host + std::string(kJson), "{}"), "404"},
        {head_of("POST /mcp?x=1", good_host + std::string(kJson), "{}"), "-"},
        {head_of("POST /mcp?x=1", good_host + "Content-Type: text/json\r\n", "{}"), "415"},
        {head_of("POST /mcp", good_host + "Content-Type:  Application/JSON ; charset=utf-8\r\n", "{}"), "-"},
        {head_of("POST /mcp", good_host, "{}"), "415"},
        {head_of("POST /mcp", good_host + "Content-Type: application/json-seq\r\n", "{}"), "415"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(verdict(c.raw), c.expected);
    }
}

TEST(ReadMcpRequest, BodyCapAtOneMebibyte) {
    const std::string host = "Host: 127.0.0.1:8762\r\n";
    std::string exact(kMaxRequestBody, 'x');
    ReadRequest read = read_all(head_of("POST /mcp", host + std::string(kJson), exact));
    ASSERT_EQ(read.outcome, ReadOutcome::Request);
    EXPECT_FALSE(read.request.too_large);
    EXPECT_EQ(read.request.body.size(), kMaxRequestBody);
    EXPECT_TRUE(read.request.keep_alive);

    std::string over(kMaxRequestBody + 1, 'x');
    read = read_all(head_of("POST /mcp", host + std::string(kJson), over));
    ASSERT_EQ(read.outcome, ReadOutcome::Request);
    EXPECT_TRUE(read.request.too_large);
    EXPECT_FALSE(read.request.keep_alive);
    EXPECT_EQ(check_request_head(read.request, kPort)->status, 413);
    // Too large, but the earlier checks answer first.
    read = read_all(head_of("POST /mcp", "Host: localhost\r\n" + std::string(kJson), over));
    EXPECT_EQ(check_request_head(read.request, kPort)->status, 403);
    read = read_all(head_of("PUT /mcp", host + std::string(kJson), over));
    EXPECT_EQ(check_request_head(read.request, kPort)->status, 405);

    // Chunked bodies are capped as they arrive.
    std::string chunked = "POST /mcp HTTP/1.1\r\n" + host + std::string(kJson) + "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
    chunked += "0\r\n\r\n";
    read = read_all(chunked);
    ASSERT_EQ(read.outcome, ReadOutcome::Request);
    EXPECT_TRUE(read.request.too_large);
}

TEST(ReadMcpRequest, InterimAnswerOnlyWhenAskedAndBodyIsRead) {
    std::string written;
    std::string raw = head_of("POST /mcp", "Host: 127.0.0.1:8762\r\nExpect: 100-continue\r\n" + std::string(kJson), "{}");
    ReadRequest read = read_all(raw, &written);
    EXPECT_EQ(written, "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(read.request.body, "{}");
    std::string over = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:8762\r\nExpect: 100-continue\r\n" + std::string(kJson) +
                       "Content-Length: 2000000\r\n\r\n";
    read = read_all(over, &written);
    EXPECT_EQ(written, "");
    EXPECT_TRUE(read.request.too_large);
}

TEST(ReadMcpRequest, KeepAliveRequestsAndBrokenInput) {
    const std::string one = head_of("POST /mcp", "Host: 127.0.0.1:8762\r\n" + std::string(kJson), "{\"a\":1}");
    std::string two = one + head_of("POST /mcp", "Host: 127.0.0.1:8762\r\n" + std::string(kJson), "[2]");
    test::MemoryStream stream{two, 7};
    boost::beast::flat_buffer buffer;
    EXPECT_EQ(read_mcp_request(stream, buffer).request.body, "{\"a\":1}");
    EXPECT_EQ(read_mcp_request(stream, buffer).request.body, "[2]");
    EXPECT_EQ(read_mcp_request(stream, buffer).outcome, ReadOutcome::Closed);

    EXPECT_EQ(read_all("").outcome, ReadOutcome::Closed);
    EXPECT_EQ(read_all("POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc").outcome, ReadOutcome::Failed);
    EXPECT_EQ(read_all("NOT HTTP\r\n\r\n").outcome, ReadOutcome::Failed);
    EXPECT_EQ(read_all("POST /mcp HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n").outcome,
              ReadOutcome::Failed);
    EXPECT_EQ(read_all("POST /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n").request.keep_alive,
              false);
}

TEST(BearerTokenAccepted, SpellingsTrimAndOtherHashes) {
    const std::string token = "tok-123";
    const std::optional<std::string> hash = sha256_hex(token);
    auto accepted = [&](std::string_view value, std::function<bool(std::string_view)> other = {}) {
        return bearer_token_accepted({{"authorization", std::string(value)}}, hash, other);
    };
    EXPECT_TRUE(accepted("Bearer tok-123"));
    EXPECT_TRUE(accepted("bearer tok-123"));
    EXPECT_TRUE(accepted("Bearer   tok-123 \t"));
    EXPECT_FALSE(accepted("BEARER tok-123"));
    EXPECT_FALSE(accepted("Token tok-123"));
    EXPECT_FALSE(accepted("Bearer tok-1234"));
    EXPECT_FALSE(accepted("Bearer"));
    EXPECT_FALSE(accepted("Bearer other", [](std::string_view) { return false; }));
    std::string other_hash = sha256_hex("other");
    EXPECT_TRUE(accepted("Bearer other", [&](std::string_view h) { return h == other_hash; }));
    EXPECT_FALSE(bearer_token_accepted({{"authorization", "Bearer tok-123"}}, std::nullopt, {}));
    EXPECT_FALSE(bearer_token_accepted({}, hash, {}));
    // The first authorization header counts.
    EXPECT_FALSE(bearer_token_accepted({{"authorization", "Bearer x"}, {"authorization", "Bearer tok-123"}}, hash, {}));
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zolvet::mcp
