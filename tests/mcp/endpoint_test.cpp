/*
 * Runs the MCP endpoint in-process, with no socket: a request is built by hand, answered through
 * answer_mcp_request, and flattened to a "status body" string for comparison. A recording context
 * notes whether the token was accepted and which tools were dispatched, so a test can check the
 * order of the steps as well as the reply. The last test covers the step after that, where
 * wire_answer turns a reply into headers and redacted text.
 */
#include "mcp/transport/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/transport/request_checks.h"
#include "run_sync.h"

namespace zolvet::mcp {
namespace {

struct Endpoint {
    std::optional<std::string> token_hash = sha256_hex("secret-token");
    std::vector<bool> stamps;
    std::vector<std::string> dispatched;

    // The parameters are taken by value because the coroutine frame has to own them: the body runs
    // only once the awaitable is awaited, after the lambda that made the call has returned. So an
    // entry in dispatched means a call that really ran.
    static boost::asio::awaitable<DispatchResult> call(Endpoint* self, std::string name, std::optional<std::string> label) {
        self->dispatched.push_back(name + "@" + label.value_or("-"));
        co_return Json{{"content", Json::array({{{"type", "text"}, {"text", "password=hunter2"}}})}};
    }

    // Built afresh for each request, so a change to token_hash applies from the next answer(). The
    // callbacks hold a raw this, so the context must not outlive the Endpoint.
    EndpointContext context() {
        EndpointContext c;
        c.port = 8762;
        c.token_hash = token_hash;
        c.stamp_contact = [this](bool accepted) { stamps.push_back(accepted); };
        c.identify_client = [](const RequestHeaders&, const Json&) { return std::optional<std::string>("codex"); };
        c.methods = [this](const std::optional<std::string>& label) {
            McpMethodContext m;
            m.version = "1.0.0";
            // The label is captured by value because the reference passed to methods need not live
            // as long as the returned dispatch function.
            m.dispatch = [this, label](const std::string& name, const Json&) { return call(this, name, label); };
            return m;
        };
        return c;
    }

    std::string answer(std::string body, RequestHeaders extra = {}, std::string token = "secret-token") {
        McpHttpRequest request;
        request.method = "POST";
        request.path = "/mcp";
        request.headers = {{"host", "127.0.0.1:8762"}, {"content-type", "application/json"}};
        // An empty token leaves the header out altogether instead of sending an empty Bearer
        // value.
        if (!token.empty()) request.headers.emplace_back("authorization", "Bearer " + token);
        for (auto& h : extra) request.headers.push_back(h);
        request.body = std::move(body);
        const EndpointContext c = context();
        McpHttpOutcome outcome = test::run_sync(answer_mcp_request(request, c));
        // std::get throws if the outcome is any other alternative, so a request not answered with
        // a plain reply fails its test here.
        const McpReply& reply = std::get<McpReply>(outcome);
        return std::to_string(reply.status) + (reply.body ? " " + to_compact(*reply.body) : "");
    }
};

TEST(AnswerMcpRequest, TokenStampAndParse) {
    Endpoint endpoint;
    // The body is broken too, yet the answer is 401 and not 400: the token is judged before the
    // body is parsed.
    EXPECT_EQ(endpoint.answer("{", {}, "wrong"), "401");
    EXPECT_EQ(endpoint.answer("{"), R"(400 {"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    // The second request counts as an accepted contact although its body did not parse.
    EXPECT_EQ(endpoint.stamps, (std::vector<bool>{false, true}));
    // With no hash configured even the token that worked before is refused; a missing hash does
    // not mean open access.
    endpoint.token_hash.reset();
    EXPECT_EQ(endpoint.answer(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), "401");
    EXPECT_EQ(endpoint.stamps.back(), false);
}

TEST(AnswerMcpRequest, ProtocolPaths) {
    Endpoint endpoint;
    EXPECT_EQ(endpoint.answer(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"(200 {"jsonrpc":"2.0","id":1,"result":{}})");
    // A batch is refused whole, with a null id, even when its single element would be valid alone.
    EXPECT_EQ(endpoint.answer(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"),
              R"(400 {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})");
    const std::string meta =
        R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
    RequestHeaders headers = {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}, {"mcp-name", "boards_list"}};
    // Without an id this is a notification, and the call is not run: dispatched below holds just
    // the one entry of the request with id 7.
    EXPECT_EQ(endpoint.answer(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"boards_list",)" + meta + "}}", headers),
              R"(400 {"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})");
    std::string answer =
        endpoint.answer(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"boards_list",)" + meta + "}}", headers);
    EXPECT_TRUE(answer.starts_with(R"(200 {"jsonrpc":"2.0","id":7,"result":{"content")")) << answer;
    EXPECT_EQ(endpoint.dispatched, (std::vector<std::string>{"boards_list@codex"}));
    // Integers beyond 64 bits read as JavaScript writes them.
    EXPECT_EQ(endpoint.answer(R"({"jsonrpc":"2.0","id":123456789012345678901234,"method":"ping"})"),
              R"(200 {"jsonrpc":"2.0","id":1.2345678901234569e+23,"result":{}})");
}

TEST(WireAnswer, RedactedJsonWithTypeAndSession) {
    // The id is a string that looks like a secret, to show that redaction covers the whole body
    // and not just the result.
    McpReply reply{200, Json{{"jsonrpc", "2.0"}, {"id", "token=abc"}, {"result", {{"t", "Bearer abcdefghijk"}}}}, "0123"};
    McpWireAnswer answer = wire_answer(reply);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                               {"Mcp-Session-Id", "0123"}}));
    EXPECT_EQ(answer.body, R"({"jsonrpc":"2.0","id":"token=<REDACTED>","result":{"t":"Bearer <REDACTED>"}})");
    // With neither body nor session there is nothing to describe, so not even Content-Type is
    // sent.
    McpWireAnswer refused = wire_answer(McpReply{401, {}, {}});
    EXPECT_TRUE(refused.headers.empty());
    EXPECT_EQ(refused.body, "");
}

}  // namespace
}  // namespace zolvet::mcp
