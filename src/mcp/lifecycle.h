// Starting, stopping and restarting the MCP server, behind the sign-in gate
// and the token check; the wake-up of subscription streams on list changes;
// and the answer of a forwarded tool call. Start and stop are coroutines on
// the caller's strand: the file reads and the sign-in check run on the
// blocking pool, and the stop waits for the accept loop without a thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "mcp/mcp_state.h"
#include "mcp/subscriptions/hub.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::mcp {

inline constexpr std::string_view kSignInText = "Sign in to Zolvet to use the MCP server.";
inline constexpr std::string_view kConfirmSignInText =
    "Sign in to Zolvet: the app has been offline for more than 14 days, so the account must be confirmed again.";
inline constexpr std::string_view kNoTokenText = "Generate an access token before starting the MCP server.";

// Registers McpState (in the fixed order of the managed states).
void register_mcp_state(lib::App& app);

// The status after the start; throws Error with the failure text (also kept
// as lastError). A running server is left as it is: no rebind, no new port.
// `enabled` is not consulted.
boost::asio::awaitable<McpStatus> start_mcp_server(lib::App& app, McpState& state);
// The status after the stop; throws "mcp state lock poisoned". lastError
// keeps its value. Harmless when the server is not running.
boost::asio::awaitable<McpStatus> stop_mcp_server(lib::App& app, McpState& state);
// Starts the server when the current account's settings have it enabled
// and hold a token hash; a failure is only logged.
boost::asio::awaitable<void> start_mcp_at_boot(lib::App& app);
// After an account switch: a task that stops the server and then runs the
// boot start for the account now open. Returns at once.
void restart_mcp_server(lib::App& app);
// The exit step: stops the running server without waiting for its loop
// (the runtime's shutdown waits for its tasks).
void stop_mcp_server_at_exit(lib::App& app);

// Marks the change on the running server's streams that asked for it and
// wakes them; a stopped server or a poisoned lock: nothing.
void notify_mcp_subscribers(McpState& state, ListChange change);

// mcp_respond's delivery, to a call forwarded while the account open now
// was open. Throws "mcp state lock poisoned" or "mcp pending lock
// poisoned"; an unknown id is dropped silently.
void deliver_mcp_answer(lib::App& app, McpState& state, std::uint64_t request_id, bool ok, std::optional<Json> result,
                        std::optional<Json> error);

}  // namespace zolvet::mcp
