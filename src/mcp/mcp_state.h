// The MCP server's process-wide state, one managed state for the program
// run: whether it runs and on which port, the last start failure, and the
// objects of the running server. Start and stop pass one gate (an async
// lock held across their waits), so two starts never both bind and a stop
// never overtakes a start half-way; the state's own lock is held only for
// short memory steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async_lock.h"
#include "core/json.h"
#include "core/poison.h"
#include "mcp/transport/listener.h"

namespace zolvet::terminal {
class TerminalTokenRegistry;
}

namespace zolvet::mcp {

class PendingCalls;
class ToolRateLimiter;
class McpActivity;
class NativeToolHandler;
class SubscriptionHub;

inline constexpr std::string_view kStateLockPoisoned = "mcp state lock poisoned";

// The accept loop of a running server: its listener and the signal of its end.
struct RunningAcceptLoop {
    std::shared_ptr<McpListener> listener;
    std::shared_ptr<OneShot<bool>> ended;
};

struct McpStateData {
    std::optional<std::string> last_error;        // the last start's failure; a bound start clears it
    StopFlag stop_flag;                           // a fresh one per start; stop sets it
    InFlightCounter in_flight;                    // created once
    std::shared_ptr<PendingCalls> pending_calls;  // created once; stop empties it
    std::shared_ptr<ToolRateLimiter> rate_limiter;  // created once; start and stop reset it
    std::shared_ptr<McpActivity> activity;        // created once, never reset
    std::shared_ptr<RunningAcceptLoop> server_thread;
    std::shared_ptr<NativeToolHandler> approvals;   // the run's native tools with their approval broker
    std::shared_ptr<SubscriptionHub> subscriptions;
    std::shared_ptr<terminal::TerminalTokenRegistry> agent_tokens;
    std::optional<std::uint16_t> port;
    bool running = false;
};

class McpState {
public:
    McpState();
    // lock_mcp_state: throws Error "mcp state lock poisoned".
    Poisonable<McpStateData>::Guard lock() { return data_.lock(); }
    AsyncLock& gate() { return gate_; }
    void poison_for_test() { data_.poison_for_test(); }

private:
    Poisonable<McpStateData> data_;
    AsyncLock gate_;  // start and stop, one at a time
};

inline Poisonable<McpStateData>::Guard lock_mcp_state(McpState& state) { return state.lock(); }

struct McpStatus {
    bool running = false;
    std::optional<std::uint16_t> port;
    std::optional<std::string> last_error;
    std::optional<std::uint64_t> last_agent_at;
    std::optional<std::uint64_t> last_rejected_at;

    // {"running", "port", "lastError", "endpoint", "lastAgentAt", "lastRejectedAt"}
    Json to_json() const;
    bool operator==(const McpStatus&) const = default;
};

// Under the caller's state guard; reads the two contact times under the
// activity lock (both null when it is poisoned).
McpStatus snapshot_mcp_status(const McpStateData& data);

// Set while the account must confirm its sign-in again: no start passes.
// Process-wide, never stored.
std::atomic<bool>& sign_in_required();

}  // namespace zolvet::mcp
