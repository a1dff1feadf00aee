/*
 * Turns one HTTP request into one reply, and a reply into the bytes of a response. The steps run
 * from cheap to costly: stop flag, endpoint context, head checks, token, and only then the JSON
 * parse and the method. Each step that fails answers at once, so the later ones may rely on the
 * earlier ones having passed.
 */
#include "mcp/transport/request_handler.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sstream>

#include "mcp/errors.h"
#include "mcp/protocol/validation.h"
#include "mcp/redact.h"
#include "mcp/transport/request_checks.h"

namespace zolvet::mcp {
namespace {

McpReply empty(std::uint16_t status) { return {status, {}, {}}; }

}  // namespace

McpHttpOutcome answer_mcp_request(const McpHttpRequest& request, const EndpointContextProvider& provider,
                                  const std::atomic<bool>& stop) {
    if (stop.load()) return empty(503);
    std::optional<EndpointContext> context = provider ? provider() : std::nullopt;
    if (!context) return empty(503);
    if (std::optional<McpReply> refused = check_request_head(request, context->port)) return *refused;

    bool accepted = bearer_token_accepted(request.headers, context->token_hash, context->other_hash_accepted);
    // Called for accepted and refused tokens alike, hence before the 401 return; a request that
    // failed the head checks never gets here.
    if (context->stamp_contact) context->stamp_contact(accepted);
    if (!accepted) return empty(401);

    std::optional<Json> body =
        try_parse_strict(request.body, StrictLimits{.max_depth = 128, .wide_integers_as_floats = true});
    if (!body) return McpReply{400, mcp_error_response(nullptr, kParseError), {}};

    std::optional<std::string> label;
    // Has to follow the parse, since the client is identified from the headers and the body
    // together. The label stays empty without a callback.
    if (context->identify_client) label = context->identify_client(request.headers, *body);
    McpMethodContext methods = context->methods ? context->methods(label) : McpMethodContext{};

    // Decided before validation: a body with a legacy version goes to the session handling and
    // never meets mcp_validate_request.
    if (std::optional<std::string_view> revision = legacy_protocol_version(*body, request.headers)) {
        return handle_session_message(*body, *revision, methods);
    }
    auto validated = mcp_validate_request(*body, request.headers);
    if (auto* error = std::get_if<ValidationError>(&validated)) {
        // The error repeats the caller's id where there is one; an array, or an object without
        // "id", is answered with a null id.
        const Json* id = body->is_object() && body->contains("id") ? &(*body)["id"] : nullptr;
        ErrorReply reply = validation_error_response(id ? *id : Json(nullptr), *error);
        return McpReply{reply.status, std::move(reply.body), {}};
    }
    const ValidatedRequest& call = std::get<ValidatedRequest>(validated);
    if (call.is_notification) return McpReply{400, mcp_error_response(nullptr, kMethodNotFound), {}};
    return handle_jsonrpc_method(call.method, call.id, call.params, methods);
}

std::string reply_bytes(const McpReply& reply, bool keep_alive) {
    namespace http = boost::beast::http;
    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    if (reply.body) {
        response.set(http::field::content_type, "application/json");
        if (reply.session_id) response.set("Mcp-Session-Id", *reply.session_id);
        response.body() = redacted_json_text(*reply.body);
    }
    response.keep_alive(keep_alive);
    // Derives Content-Length from the body, so it must come after the body is assigned.
    response.prepare_payload();
    std::ostringstream out;
    out << response;
    return out.str();
}

}  // namespace zolvet::mcp
