/*
 * Turns the interface's calls into operations on the shared McpState and answers them with JSON.
 * Start, stop and the sign-in switch are coroutines that wait for the server and then report its
 * status; the other commands run straight through. Where the state is read here, its lock is held
 * for a small scope and not across a co_await.
 */
#include "mcp/server_commands.h"

#include "core/error.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "mcp/activity.h"
#include "mcp/lifecycle.h"
#include "mcp/mcp_state.h"

namespace zolvet::mcp {
namespace {

namespace asio = boost::asio;

Json status_now(McpState& state) {
    // Held until the JSON is built, so the status describes one moment.
    auto guard = lock_mcp_state(state);
    return snapshot_mcp_status(*guard).to_json();
}

}  // namespace

asio::awaitable<Json> mcp_start(lib::Invocation& call) {
    auto state = call.state<McpState>("state");
    McpStatus status = co_await start_mcp_server(call.app(), *state);
    co_return status.to_json();
}

asio::awaitable<Json> mcp_stop(lib::Invocation& call) {
    auto state = call.state<McpState>("state");
    McpStatus status = co_await stop_mcp_server(call.app(), *state);
    co_return status.to_json();
}

Json mcp_status(lib::Invocation& call) { return status_now(*call.state<McpState>("state")); }

asio::awaitable<Json> mcp_set_sign_in_required(lib::Invocation& call) {
    const bool required = call.arg<bool>("required");
    auto state = call.state<McpState>("state");
    // The exchange stores the new value and yields the old one in a single step, before any wait.
    // Sending false twice therefore starts the server at most once: the second call finds previous
    // false and only reports the status.
    const bool previous = sign_in_required().exchange(required);
    if (required) {
        // Stopped whether or not it ran.
        McpStatus status = co_await stop_mcp_server(call.app(), *state);
        co_return status.to_json();
    }
    // Lifted: the server comes back when the account has it enabled; a
    // failed start shows as lastError only.
    if (previous) co_await start_mcp_at_boot(call.app());
    co_return status_now(*state);
}

Json mcp_respond(lib::Invocation& call) {
    const auto request_id = call.arg<std::uint64_t>("reqId");
    const bool ok = call.arg<bool>("ok");
    std::optional<Json> result = call.opt<Json>("result");
    std::optional<Json> error = call.opt<Json>("error");
    auto state = call.state<McpState>("state");
    // A success without a result delivers null; a failure without an error
    // delivers {"error": "tool_failed"}.
    deliver_mcp_answer(call.app(), *state, request_id, ok, std::move(result), std::move(error));
    return Json(nullptr);
}

Json mcp_notify_changed(lib::Invocation& call) {
    const auto surface = call.arg<std::string>("surface");
    const auto origin = call.arg<std::string>("origin");
    auto state = call.state<McpState>("state");
    // An agent's own change: its stream need not hear of it.
    if (origin == "mcp") return Json(nullptr);
    // Another surface name notifies nobody and still answers null.
    if (surface == "documents") notify_mcp_subscribers(*state, ListChange::Documents);
    else if (surface == "boards") notify_mcp_subscribers(*state, ListChange::Boards);
    return Json(nullptr);
}

Json activity_newest_first(McpActivity& activity) {
    Json out = Json::array();
    // Held for the whole walk, since the entries must not change under the reverse iterators.
    auto guard = activity.lock();
    for (auto it = guard->entries.rbegin(); it != guard->entries.rend(); ++it) out.push_back(activity_entry_json(*it));
    return out;
}

Json mcp_activity(lib::Invocation& call) {
    auto state = call.state<McpState>("state");
    std::shared_ptr<McpActivity> activity;
    {
        // The pointer is copied under the state lock, which is released before the activity's own
        // lock is taken, so this command does not hold both at once. The shared pointer keeps the
        // list alive should the state drop it meanwhile.
        auto guard = lock_mcp_state(*state);
        activity = guard->activity;
    }
    if (!activity) return Json::array();
    return activity_newest_first(*activity);
}

void notify_tool_list_changed(lib::App& app) {
    if (auto state = app.state<McpState>()) notify_mcp_subscribers(*state, ListChange::ToolsList);
}

}  // namespace zolvet::mcp
