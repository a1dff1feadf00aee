/*
 * Builds the server's shared state and turns it into the status clients read: snapshot_mcp_status
 * copies fields out of the guarded data, and McpStatus::to_json renders that copy with no lock
 * needed.
 */
#include "mcp/mcp_state.h"

#include <fmt/format.h>

#include "mcp/activity.h"
#include "mcp/dispatch/forwarder.h"
#include "mcp/dispatch/rate_limit_seam.h"

namespace zolvet::mcp {

McpState::McpState() : data_(std::string(kStateLockPoisoned)) {
    auto data = data_.lock();
    data->in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
    data->stop_flag = std::make_shared<std::atomic<bool>>(false);
    data->pending_calls = std::make_shared<PendingCalls>();
    data->rate_limiter = make_tool_rate_limiter();
    data->activity = std::make_shared<McpActivity>();
}

Json McpStatus::to_json() const {
    Json out = Json::object();
    out["running"] = running;
    out["port"] = port ? Json(*port) : Json(nullptr);
    out["lastError"] = last_error ? Json(*last_error) : Json(nullptr);
    // Needs both values: a stopped server that still has port 8123 reports that port but a null
    // endpoint.
    out["endpoint"] = running && port ? Json(fmt::format("http://127.0.0.1:{}/mcp", *port)) : Json(nullptr);
    out["lastAgentAt"] = last_agent_at ? Json(*last_agent_at) : Json(nullptr);
    out["lastRejectedAt"] = last_rejected_at ? Json(*last_rejected_at) : Json(nullptr);
    return out;
}

McpStatus snapshot_mcp_status(const McpStateData& data) {
    McpStatus status;
    status.running = data.running;
    status.port = data.port;
    status.last_error = data.last_error;
    if (data.activity) {
        try {
            // Taken while the caller holds the state lock, so code needing both locks must keep
            // this order or risk a deadlock.
            auto activity = data.activity->lock();
            status.last_agent_at = activity->last_agent_at;
            status.last_rejected_at = activity->last_rejected_at;
        } catch (const Error&) {
            // Poisoned activity: both times read null.
        }
    }
    return status;
}

std::atomic<bool>& sign_in_required() {
    // Initialised once, on first use, even when several threads call together.
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace zolvet::mcp
