// One MCP request in the fixed order of its checks: Host, Origin, path,
// method, content type, declared size, bearer token (stamped as the agents'
// last contact either way), all from the head, before the body is read;
// then the size of the body as it came, JSON, the protocol path and the
// method; and the answer's wire form. The server's objects come
// in through EndpointContext, so this part knows nothing of the running
// server. Coroutines on the request's connection strand.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/transport/jsonrpc_methods.h"
#include "mcp/transport/request_checks.h"

namespace zolvet::mcp {

// What the running server gives one request, built afresh for each so a new
// token or new grants apply at once.
struct EndpointContext {
    std::uint16_t port = 0;                 // the port the listener was bound to
    std::optional<std::string> token_hash;  // lower-case hex SHA-256 of the token
    // Other token hashes the server accepts (the agent terminals' tokens).
    std::function<bool(std::string_view hash)> other_hash_accepted;
    // Records the request as the agents' last accepted or refused contact.
    std::function<void(bool accepted)> stamp_contact;
    // Names the calling client and counts the request in the usage tally.
    std::function<std::optional<std::string>(const RequestHeaders&, const Json& body)> identify_client;
    // The method handlers' view of the server for a caller with that label.
    std::function<McpMethodContext(const std::optional<std::string>& client_label)> methods;
};

// The checks a head alone decides, after the stop flag and the context were
// looked at: Host to the bearer token, `request.too_large` standing for a
// declared length over the cap. The refusal's answer, or none when the
// request may take a place in flight and have its body read.
std::optional<McpReply> judge_mcp_request_head(const McpHttpRequest& request, const EndpointContext& context);

// Everything after the body of a judged request was read: 413 for a body
// that grew past the cap, then JSON and the methods.
boost::asio::awaitable<McpHttpOutcome> answer_judged_mcp_request(const McpHttpRequest& request,
                                                                 const EndpointContext& context);

// Both of the above, for a request whose body is already in hand.
boost::asio::awaitable<McpHttpOutcome> answer_mcp_request(const McpHttpRequest& request, const EndpointContext& context);

// A reply as the transport writes it: with a body, "Content-Type:
// application/json", the session id header when given, and the body's JSON
// redacted.
struct McpWireAnswer {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
McpWireAnswer wire_answer(const McpReply& reply);
// The same, taking the reply's body rather than a copy of it.
McpWireAnswer wire_answer(McpReply&& reply);

}  // namespace zolvet::mcp
