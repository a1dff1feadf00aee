/*
 * Judges one MCP request in two stages and turns its reply into wire form. The head stage either
 * refuses or lets the request through; the body stage parses the JSON, then picks the session path
 * or the validated path, and both end in the method handlers. The context's callbacks are
 * optional, and each is tested before it is called. Nothing is kept between requests.
 */
#include "mcp/transport/endpoint.h"

#include "mcp/errors.h"
#include "mcp/protocol/validation.h"
#include "mcp/redact.h"

namespace zolvet::mcp {
namespace asio = boost::asio;

std::optional<McpReply> judge_mcp_request_head(const McpHttpRequest& request, const EndpointContext& context) {
    if (std::optional<McpReply> refused = check_request_head(request, context.port)) return refused;
    const bool accepted = bearer_token_accepted(request.headers, context.token_hash, context.other_hash_accepted);
    // Runs before the 401 so that a refused token is recorded too; a request that
    // check_request_head refused has already returned and leaves no stamp.
    if (context.stamp_contact) context.stamp_contact(accepted);
    if (!accepted) return McpReply{401, {}, {}};
    return std::nullopt;
}

asio::awaitable<McpHttpOutcome> answer_mcp_request(const McpHttpRequest& request, const EndpointContext& context) {
    if (std::optional<McpReply> refused = judge_mcp_request_head(request, context)) co_return *refused;
    co_return co_await answer_judged_mcp_request(request, context);
}

asio::awaitable<McpHttpOutcome> answer_judged_mcp_request(const McpHttpRequest& request,
                                                          const EndpointContext& context) {
    if (request.too_large) co_return McpReply{413, {}, {}};
    std::optional<Json> parsed =
        try_parse_strict(request.body, StrictLimits{.max_depth = 128, .wide_integers_as_floats = true});
    if (!parsed) co_return McpReply{400, mcp_error_response(nullptr, kParseError), {}};
    const Json body = std::move(*parsed);

    std::optional<std::string> label;
    // Comes before validation, so the callback also sees parsed requests that are refused further
    // down.
    if (context.identify_client) label = context.identify_client(request.headers, body);
    const McpMethodContext methods = context.methods ? context.methods(label) : McpMethodContext{};

    if (std::optional<std::string_view> revision = legacy_protocol_version(body, request.headers)) {
        // Copied out of the view, so the text lives in this coroutine's frame while the handler is
        // awaited.
        const std::string negotiated(*revision);
        co_return co_await handle_session_message(body, negotiated, methods);
    }
    auto validated = mcp_validate_request(body, request.headers);
    if (auto* error = std::get_if<ValidationError>(&validated)) {
        // A body that is no object, such as an array, or that has no id is answered with a null
        // id.
        const Json id = body.is_object() && body.contains("id") ? body["id"] : Json(nullptr);
        ErrorReply reply = validation_error_response(id, *error);
        co_return McpReply{reply.status, std::move(reply.body), {}};
    }
    const ValidatedRequest call = std::move(std::get<ValidatedRequest>(validated));
    if (call.is_notification) co_return McpReply{400, mcp_error_response(nullptr, kMethodNotFound), {}};
    co_return co_await handle_jsonrpc_method(call.method, call.id, call.params, methods);
}

McpWireAnswer wire_answer(const McpReply& reply) {
    McpReply copy = reply;
    return wire_answer(std::move(copy));
}

McpWireAnswer wire_answer(McpReply&& reply) {
    McpWireAnswer answer;
    answer.status = reply.status;
    // Without a body, as for 401 or 413, the answer is the bare status: no headers, and a session
    // id would not be sent.
    if (reply.body) {
        answer.headers.emplace_back("Content-Type", "application/json");
        if (reply.session_id) answer.headers.emplace_back("Mcp-Session-Id", *reply.session_id);
        answer.body = redacted_json_text(std::move(*reply.body));
    }
    return answer;
}

}  // namespace zolvet::mcp
