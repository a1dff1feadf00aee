// The interface's commands on the MCP server itself: start, stop, status and
// the sign-in requirement; the answers to forwarded tool calls and the change
// notices of documents and boards; the activity list. Each runs as a task on
// the runtime; start and stop wait without holding a thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/json.h"

namespace zolvet::lib {
class App;
class Invocation;
}  // namespace zolvet::lib

namespace zolvet::mcp {

class McpActivity;

boost::asio::awaitable<Json> mcp_start(lib::Invocation& call);
boost::asio::awaitable<Json> mcp_stop(lib::Invocation& call);
Json mcp_status(lib::Invocation& call);
boost::asio::awaitable<Json> mcp_set_sign_in_required(lib::Invocation& call);
Json mcp_respond(lib::Invocation& call);
Json mcp_notify_changed(lib::Invocation& call);
Json mcp_activity(lib::Invocation& call);

// The list newest first. Throws Error "activity lock poisoned".
Json activity_newest_first(McpActivity& activity);

// Tells agents listening for tool-list changes that the list changed; a
// stopped server or a poisoned lock: nothing.
void notify_tool_list_changed(lib::App& app);

}  // namespace zolvet::mcp
