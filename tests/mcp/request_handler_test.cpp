/*
 * Drives a request through the later stages of the endpoint: context lookup, token check, JSON
 * parsing, dispatch, reply bytes and finally a whole connection. Endpoint supplies the context
 * through callbacks and records what they were told, so tests can check side effects as well as
 * replies. The first tests call answer_mcp_request directly; the connection tests at the end feed
 * raw HTTP text to serve_mcp_connection through an in-memory stream and reuse the same Endpoint.
 */
#include "mcp/transport/request_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "mcp/transport/request_checks.h"

namespace zolvet::mcp {
namespace {

// The callbacks handed out below capture `this`, so an Endpoint must outlive each provider and
// context made from it. Tests change its fields between requests to move the endpoint into another
// state.
struct Endpoint {
    std::optional<std::string> token_hash = sha256_hex("secret-token");
    std::vector<bool> stamps;
    std::vector<std::string> dispatched;
    bool context_available = true;
    std::atomic<bool> stop{false};

    EndpointContextProvider provider() {
        // The fields are read when the provider runs, not when it is made, so a token hash reset
        // between two answers applies to the next one.
        return [this]() -> std::optional<EndpointContext> {
            if (!context_available) return std::nullopt;
            EndpointContext c;
            c.port = 8762;
            c.token_hash = token_hash;
            c.stamp_contact = [this](bool accepted) { stamps.push_back(accepted); };
            c.identify_client = [](const RequestHeaders&, const Json&) { return std::optional<std::string>("codex"); };
            c.methods = [this](const std::optional<std::string>& label) {
                McpMethodContext m;
                m.version = "1.0.0";
                // The label is captured by value because it arrives as a reference parameter,
                // which may be gone by the time dispatch runs after the methods callback has
                // returned.
                m.dispatch = [this, label](const std::string& name, const Json&) -> DispatchResult {
                    dispatched.push_back(name + "@" + label.value_or("-"));
                    return Json{{"content", Json::array({{{"type", "text"}, {"text", "password=hunter2"}}})}};
                };
                return m;
            };
            return c;
        };
    }

    std::string answer(std::string body, RequestHeaders extra = {}, std::string token = "secret-token") {
        McpHttpRequest request;
        request.method = "POST";
        request.path = "/mcp";
        request.headers = {{"host", "127.0.0.1:8762"}, {"content-type", "application/json"}};
        // An empty token leaves the authorization header out altogether instead of sending "Bearer
        // " with nothing after it.
        if (!token.empty()) request.headers.emplace_back("authorization", "Bearer " + token);
        // Extra headers go after the standard ones. Since the first Host and the first
        // authorization header count, `extra` can add headers but cannot override those two.
        for (auto& h : extra) request.headers.push_back(h);
        request.body = std::move(body);
        McpHttpOutcome outcome = answer_mcp_request(request, provider(), stop);
        // std::get throws if the outcome holds another alternative, so a test using this helper
        // fails unless the request was answered with a plain reply.
        const McpReply& reply = std::get<McpReply>(outcome);
        return std::to_string(reply.status) + (reply.body ? " " + to_compact(*reply.body) : "");
    }
};

// The body "{" is malformed on purpose: as long as an earlier step refuses the request, its status
// appears instead of the parse error. The sequence shows that the stop flag, the missing context
// and the token are all looked at before the JSON.
TEST(AnswerMcpRequest, OrderOfTheLateSteps) {
    Endpoint endpoint;
    endpoint.stop = true;
    EXPECT_EQ(endpoint.answer("{"), "503");
    endpoint.stop = false;
    endpoint.context_available = false;
    EXPECT_EQ(endpoint.answer("{"), "503");
    endpoint.context_available = true;
    // The two 503 answers left no stamp, so contact is recorded only once a context exists.
    EXPECT_TRUE(endpoint.stamps.empty());

    EXPECT_EQ(endpoint.answer("{", {}, "wrong"), "401");
    EXPECT_EQ(endpoint.answer("{"), R"(400 {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    // The second request was stamped as accepted although it ended in 400: the stamp reflects the
    // token check, not the success of the request.
    EXPECT_EQ(endpoint.stamps, (std::vector<bool>{false, true}));
    endpoint.token_hash.reset();
    EXPECT_EQ(endpoint.answer(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), "401");
}

TEST(AnswerMcpRequest, ProtocolPaths) {
    Endpoint endpoint;
    EXPECT_EQ(endpoint.answer(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"(200 {"jsonrpc":"2.0","id":1,"result":{}})");
    // A batch is refused as a whole, even though its single member is the same ping that was
    // answered just above.
    EXPECT_EQ(endpoint.answer(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"),
              R"(400 {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})");
    // The protocol version in this block matches the mcp-protocol-version header below, and the
    // method and tool name are likewise repeated in headers. Change both sides together.
    const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
    RequestHeaders headers = {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}, {"mcp-name", "boards_list"}};
    // Without an id this tools/call is a notification, and it is refused with a null id instead of
    // being run.
    EXPECT_EQ(endpoint.answer(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"boards_list",)" + meta + "}}", headers),
              R"(400 {"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})");
    std::string answer = endpoint.answer(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"boards_list",)" + meta + "}}",
                                         headers);
    EXPECT_TRUE(answer.starts_with(R"(200 {"jsonrpc":"2.0","id":7,"result":{"content")")) << answer;
    // The single entry proves that the call without an id never reached dispatch, and that the
    // label from identify_client was carried through to it.
    EXPECT_EQ(endpoint.dispatched, (std::vector<std::string>{"boards_list@codex"}));
}

TEST(ReplyBytes, RedactedJsonWithTypeAndSession) {
    // Secrets are planted in both the id and the result, because redaction has to cover the whole
    // JSON body, not just the result.
    McpReply reply{200, Json{{"jsonrpc", "2.0"}, {"id", "token=abc"}, {"result", {{"t", "Bearer abcdefghijk"}}}}, "0123"};
    std::string bytes = reply_bytes(reply, true);
    EXPECT_NE(bytes.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("Mcp-Session-Id: 0123\r\n"), std::string::npos);
    EXPECT_TRUE(bytes.ends_with("\r\n\r\n" R"({"jsonrpc":"2.0","id":"token=<REDACTED>","result":{"t":"Bearer <REDACTED>"}})")) << bytes;
    // A reply without a body drops Content-Type but still states a length of 0, so the client
    // knows where the reply ends.
    std::string refused = reply_bytes(McpReply{401, {}, {}}, false);
    EXPECT_EQ(refused.find("Content-Type"), std::string::npos);
    EXPECT_NE(refused.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos);
}

}  // namespace
}  // namespace zolvet::mcp

#include "mcp/transport/connection.h"
#include "memory_stream.h"

namespace zolvet::mcp {
namespace {

TEST(ServeMcpConnection, KeepAliveRequestsThenClose) {
    Endpoint endpoint;
    // Content-Length is computed from the body because the requests are joined into one input; a
    // wrong length would make the next request start in the wrong place.
    auto request = [](std::string_view body, std::string_view extra = "") {
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:8762\r\nContent-Type: application/json\r\n"
               "Authorization: Bearer secret-token\r\n" + std::string(extra) +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    };
    std::string input = request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") +
                        request(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "Connection: close\r\n") +
                        request(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    test::MemoryStream stream(input, 13);
    int in_flight = 0;
    int handled = 0;
    // The callback gets true when a request begins and false when it ends. The counter therefore
    // goes 0, 1, 0, 1, 0 over the two handled requests, and a value of 2 would mean that they
    // overlapped.
    serve_mcp_connection<test::MemoryStream>(stream, endpoint.provider(), endpoint.stop, {}, [&](bool begins) {
        in_flight += begins ? 1 : -1;
        handled += begins ? 1 : 0;
        EXPECT_LE(in_flight, 1);
    });
    EXPECT_EQ(handled, 2);  // the third request comes after "Connection: close"
    EXPECT_EQ(in_flight, 0);
    EXPECT_TRUE(stream.written.starts_with("HTTP/1.1 200 OK\r\n")) << stream.written;
    // The second status line must follow the first body directly, so stray bytes between replies
    // fail the test. The notification is answered with 202 and no JSON.
    EXPECT_NE(stream.written.find("\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}HTTP/1.1 202 Accepted\r\n"), std::string::npos)
        << stream.written;
    EXPECT_TRUE(stream.written.ends_with("Connection: close\r\nContent-Length: 0\r\n\r\n")) << stream.written;
}

TEST(ServeMcpConnection, UnreadableRequestIsAnswered400AndCloses) {
    Endpoint endpoint;
    // The head announces five body bytes but the input ends after two.
    test::MemoryStream stream("POST /mcp HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 100);
    serve_mcp_connection<test::MemoryStream>(stream, endpoint.provider(), endpoint.stop, {});
    EXPECT_TRUE(stream.written.starts_with("HTTP/1.1 400 Bad Request\r\n")) << stream.written;
}

}  // namespace
}  // namespace zolvet::mcp
