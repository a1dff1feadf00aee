// The handling of one MCP request after its bytes were read, in the fixed
// order of its checks: stop flag, request context, Host, Origin, path,
// method, content type, size, bearer token (stamped as the agents' last
// contact either way), JSON, then the protocol path and the method. And the
// writing of an answer. Runs on the request-handler thread of its connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/write.hpp>

#include "mcp/transport/http_request.h"
#include "mcp/transport/jsonrpc_methods.h"

namespace zolvet::mcp {

// What the running server gives one request, asked afresh for each so a new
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

using EndpointContextProvider = std::function<std::optional<EndpointContext>()>;

McpHttpOutcome answer_mcp_request(const McpHttpRequest& request, const EndpointContextProvider& provider,
                                  const std::atomic<bool>& stop);

// The HTTP answer of a reply: its status, and with a body the redacted JSON
// text as application/json and the session id header when there is one.
std::string reply_bytes(const McpReply& reply, bool keep_alive);

}  // namespace zolvet::mcp
