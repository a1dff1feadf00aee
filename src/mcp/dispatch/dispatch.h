// Every agent tool call passes here: the tool must exist and be granted,
// the rate limits must let it through, its arguments must fit the tool's
// input schema and the scope rule; then the interface (through the
// forwarder) or a native tool carries it out, its result is checked against
// the output schema, the decision is recorded in the activity ring and the
// answer is shaped. Only the three authorization refusals are JSON-RPC
// errors; every other refusal is a tool result with isError true.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "mcp/request_context.h"

namespace zolvet::mcp {

class ToolRateLimiter;
class McpActivity;
class ToolCallForwarder;
class NativeToolHandler;

inline constexpr std::string_view kNotReadyText = "Zolvet is still starting; retry in a moment.";
inline constexpr std::string_view kToolFailedText = "The tool could not complete.";
inline constexpr std::string_view kScopeText =
    "Invalid arguments: scope must be \"personal\", \"personal/<workspaceId>\" or \"team:<teamId>\".";
inline constexpr std::string_view kWithheldText =
    "The tool ran but its result did not match this server's declared output schema, so the result was withheld. "
    "Any change it made has already happened \u2014 read the current state before doing anything else, and do not "
    "simply retry.";

struct DispatchContext {
    std::shared_ptr<ToolRateLimiter> rate_limiter;
    std::shared_ptr<McpActivity> activity;
    std::shared_ptr<ToolCallForwarder> forwarder;
    std::shared_ptr<NativeToolHandler> native_tools;
    std::optional<std::string> caller;  // the agent's label, when one was found
};
DispatchContext dispatch_context_of(const RequestContext& context, std::optional<std::string> caller);

struct DispatchError {
    std::int32_t code = 0;
    std::string message;
    bool operator==(const DispatchError&) const = default;
};
// A tool result {"content", "structuredContent", "isError"}, or a JSON-RPC error.
using DispatchResult = std::variant<Json, DispatchError>;

enum class ToolAccess { UnknownTool, SurfaceNotGranted, DestructiveNotGranted, Allowed };
ToolAccess authorize_tool(const SurfaceGrants& grants, std::string_view name);
struct ToolDef;
// The same for a tool already looked up (null: unknown).
ToolAccess authorize_found_tool(const SurfaceGrants& grants, const ToolDef* tool);

// The tools/list entries of the tools the grants allow, in table order.
// Depends on the grants alone: built once for each set of grants met and
// shared from then on (read-only).
std::shared_ptr<const Json> granted_tool_definitions(const SurfaceGrants& grants);

// {"content": [{"type": "text", "text": message}], "structuredContent":
// {"error": code, ...data}, "isError": true}; data adds keys only when it is
// an object, and its own "error" key overwrites the code.
Json tool_error_result(std::string_view code, std::string_view message, const Json& data);

// The argument check against a tool's input schema, one level deep: the
// detail that follows "Invalid arguments: ", or nothing.
std::optional<std::string> check_call_arguments(const Json& input_schema, const Json& arguments);

// Runs on the request's strand; holds no lock while the tool runs. A tool
// that declares an outputSchema never fails with structured content: its
// error object is the second text item of the content instead.
boost::asio::awaitable<DispatchResult> dispatch_tool_call(const DispatchContext& context, const SurfaceGrants& grants,
                                                          std::string name, Json arguments);

}  // namespace zolvet::mcp
