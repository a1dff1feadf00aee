// Raw bytes on the MCP endpoint's port: Beast's parser reads requests one
// after another as from a keep-alive connection (with the transport's limits:
// 16 KiB of head, 1 MiB of body), and each is handled as the endpoint handles
// it, with a token and a dispatch that answers every tool. Parsing and
// handling never fail beyond their answers, and only Host, Origin and JSON
// failures and JSON-RPC answers carry a body.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz/fuzz.h"
#include "mcp/transport/endpoint.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace zolvet;
using namespace zolvet::mcp;

asio::awaitable<DispatchResult> answer_tool(std::string name, Json arguments) {
    if (name.empty()) co_return DispatchError{-32602, "Unknown tool"};
    co_return Json{{"content", Json::array()}, {"structuredContent", {{"text", "x"}, {"resources", Json::array({arguments})}}}};
}

EndpointContext endpoint_context() {
    EndpointContext c;
    c.port = 8762;
    c.token_hash = sha256_hex("token");
    c.methods = [](const std::optional<std::string>&) {
        McpMethodContext m;
        m.version = "1.0.0";
        m.dispatch = [](const std::string& name, const Json& arguments) { return answer_tool(name, arguments); };
        m.listable = [](const ToolDef&) { return true; };
        m.open_subscription = [](bool, bool) { return std::optional<std::any>(1); };
        return m;
    };
    return c;
}

McpHttpRequest request_of(const http::request<http::string_body>& message, bool too_large) {
    McpHttpRequest request;
    request.method = std::string(message.method_string());
    request.path = request_path(message.target());
    for (const auto& field : message) {
        std::string name(field.name_string());
        for (char& ch : name) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        request.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    if (!too_large) request.body = message.body();
    request.too_large = too_large;
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    const EndpointContext context = endpoint_context();
    for (int i = 0; i < 8 && !input.empty(); ++i) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(kMaxRequestBody);
        parser.eager(true);
        boost::system::error_code ec;
        std::size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
        if (ec == http::error::need_more) {
            parser.put_eof(ec);
        }
        bool too_large = ec == http::error::body_limit;
        if ((ec && !too_large) || (!parser.is_header_done())) return 0;
        input.remove_prefix(std::min(used, input.size()));
        McpHttpRequest request = request_of(parser.get(), too_large);
        asio::io_context io;
        std::optional<McpHttpOutcome> outcome;
        asio::co_spawn(io, answer_mcp_request(request, context), [&](std::exception_ptr e, McpHttpOutcome o) {
            FUZZ_CHECK(!e);
            outcome = std::move(o);
        });
        io.run();
        FUZZ_CHECK(outcome.has_value());
        if (auto* reply = std::get_if<McpReply>(&*outcome)) {
            McpWireAnswer wire = wire_answer(*reply);
            FUZZ_CHECK(wire.body.empty() == !reply->body.has_value());
            if (reply->status == 404 || reply->status == 405 || reply->status == 415 || reply->status == 413 ||
                reply->status == 401 || reply->status == 202) {
                FUZZ_CHECK(!reply->body || reply->status == 404);  // 404 also answers unknown methods
            }
        }
        if (too_large || !parser.is_done()) return 0;
    }
    return 0;
}
