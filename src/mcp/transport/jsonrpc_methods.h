// The JSON-RPC methods of the MCP endpoint, on both protocol paths: the
// session-era handler (ping, initialize with its session id, notifications)
// and the method handlers (tools/list, tools/call, resources/list,
// resources/read, server/discover, subscriptions/listen). Tool calls and the
// tools behind the resource methods go through the server's dispatch, which
// the caller binds into the context. Coroutines on the request's
// connection strand; the references they take live until they end. They
// keep no state between requests. Every argument is a reference: GCC 12
// destroys a by-value temporary of a co_await expression twice.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "mcp/client_id.h"
#include "mcp/dispatch/dispatch.h"
#include "mcp/registry/registry.h"
#include "mcp/transport/request_checks.h"

namespace zolvet::mcp {

// The connection goes to the notification stream instead of an answer.
struct McpStream {
    std::any subscription;  // what open_subscription gave
    Json id;                // the listen request's id
    bool tools_list_changed = false;
    bool resources_list_changed = false;
};

using McpHttpOutcome = std::variant<McpReply, McpStream>;

// What the method handlers use of the server for one request.
struct McpMethodContext {
    std::string version;                    // the application's version text
    SessionClientTable* sessions = nullptr;  // where initialize records its client; may be null
    // Calls one tool with the request's grants and client label; the
    // arguments live until the call's result is in.
    std::function<boost::asio::awaitable<DispatchResult>(const std::string& name, const Json& arguments)> dispatch;
    // Whether tools/list offers the tool under the request's grants.
    std::function<bool(const ToolDef&)> listable;
    // The entries tools/list offers under the request's grants, built once
    // for those grants; when absent they are built from `listable`.
    std::function<std::shared_ptr<const Json>()> listed_tools;
    // A subscription for the two list-changed wishes, or none.
    std::function<std::optional<std::any>(bool tools, bool resources)> open_subscription;
};

inline constexpr std::uint64_t kDefaultPageSize = 50;

boost::asio::awaitable<McpHttpOutcome> handle_session_message(const Json& body, const std::string& revision,
                                                              const McpMethodContext& context);
boost::asio::awaitable<McpHttpOutcome> handle_jsonrpc_method(const std::string& method, const Json& id, const Json& params,
                                                             const McpMethodContext& context);
boost::asio::awaitable<McpHttpOutcome> handle_resources_list(const Json& params, const Json& id,
                                                             const McpMethodContext& context);
boost::asio::awaitable<McpHttpOutcome> handle_resources_read(const Json& params, const Json& id,
                                                             const McpMethodContext& context);

// Sets resultType "complete" and, without a _meta of its own, the server
// information; status 200.
McpReply jsonrpc_result_response(const Json& id, Json result, std::string_view version);

// A fresh random session id: 32 lower-case hex digits.
std::string new_session_id();

}  // namespace zolvet::mcp
