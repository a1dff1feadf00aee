/*
 * Runs the life of the MCP server: a start checks sign-in and settings, binds the port, builds the
 * objects of the run, publishes them in McpState and only then spawns the accept loop. A stop
 * takes those objects back out, shuts them down and waits for the loop. The state's gate is held
 * across a whole start or stop so that the two never interleave, while the state's lock covers
 * short sections without a suspension. The exit stop is synchronous and takes only the lock.
 */
#include "mcp/lifecycle.h"

#include <fmt/format.h>

#include "core/app_identity.h"
#include "core/error.h"
#include "core/log.h"
#include "lib/app.h"
#include "mcp/activity.h"
#include "mcp/agent_exec.h"
#include "mcp/approval_notifier.h"
#include "mcp/client_id.h"
#include "mcp/connection_lookup.h"
#include "mcp/dispatch/forwarder.h"
#include "mcp/dispatch/native_tool_seam.h"
#include "mcp/dispatch/rate_limit_seam.h"
#include "mcp/request_context.h"
#include "mcp/settings/settings.h"
#include "mcp/transport/listener.h"
#include "sync/db/sync_db.h"
#include "terminal/mcp_tokens.h"
#include "terminal/terminal_state.h"

namespace zolvet::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "app_lib::mcp";
// The accept loop ends as soon as its acceptor closes; this only bounds a
// stop against a loop that never started to run.
constexpr auto kLoopEndLimit = std::chrono::seconds(5);

// When refusal is set, settings holds only defaults and must not be used.
struct StartCheck {
    std::optional<std::string> refusal;
    McpSettings settings;
};

// Blocking: the sign-in gate, then the settings of the account now open.
StartCheck check_start(lib::App& app) {
    // Stays false when no sync database is registered, so a missing database counts as signed out.
    bool signed_in = false;
    if (auto db = app.state<sync::SyncDb>()) signed_in = sync::current_sync_account(*db).has_value();
    if (!signed_in) return {std::string(kSignInText), {}};
    if (sign_in_required().load()) return {std::string(kConfirmSignInText), {}};
    McpSettings settings = load_mcp_settings(app);
    if (!settings.token_hash) return {std::string(kNoTokenText), {}};
    return {std::nullopt, std::move(settings)};
}

// Keeps the text for the status, then throws it to the caller. Only a failed bind passes
// clear_port; a refusal by the start check leaves running and port untouched.
[[noreturn]] void fail_start(McpState& state, std::string text, bool clear_port) {
    {
        auto data = state.lock();
        data->last_error = text;
        if (clear_port) {
            data->running = false;
            data->port.reset();
        }
    }
    throw Error(std::move(text));
}

// Null when no terminal state is registered, so callers must test it. The pointer owns nothing and
// relies on the application keeping that state alive.
terminal::McpEndpointSlot* terminal_slot(lib::App& app) {
    auto terminals = app.state<terminal::TerminalState>();
    return terminals ? &terminals->mcp() : nullptr;
}

// What stop takes out of the state.
struct StoppedRun {
    // The first three are moved out of the state, so a second stop finds them null and skips their
    // steps. The other three are copied: the pending calls and the limiter stay in the state and
    // serve the next run too.
    std::shared_ptr<RunningAcceptLoop> loop;
    std::shared_ptr<NativeToolHandler> approvals;
    std::shared_ptr<SubscriptionHub> hub;
    StopFlag stop_flag;
    std::shared_ptr<PendingCalls> pending;
    std::shared_ptr<ToolRateLimiter> limiter;
};

StoppedRun take_run(lib::App& app, McpState& state) {
    StoppedRun run;
    {
        // The fields are taken in one locked section, so no reader sees a half-stopped server. The
        // shutdown calls below come after the lock is released, so they do not hold up other users
        // of the state.
        auto data = state.lock();
        data->running = false;
        data->port.reset();
        data->agent_tokens.reset();
        run.loop = std::move(data->server_thread);
        run.approvals = std::move(data->approvals);
        run.hub = std::move(data->subscriptions);
        run.stop_flag = data->stop_flag;
        run.pending = data->pending_calls;
        run.limiter = data->rate_limiter;
    }
    // Terminals launched from now on get no token; those issued die with the registry.
    if (auto* slot = terminal_slot(app)) slot->withdraw();
    if (run.approvals) run.approvals->stop();
    if (run.hub) close_subscription_hub(*run.hub);
    // Set before the listener closes, so a loop woken by the close already finds it true.
    run.stop_flag->store(true);
    if (run.loop) run.loop->listener->close();
    return run;
}

// In stop_mcp_server this follows the wait for the accept loop, so calls that were registered in
// the meantime are dropped as well.
void finish_stop(StoppedRun& run) {
    run.pending->drop_all();
    run.limiter->reset();
}

}  // namespace

// Until this has run, the boot, restart and exit functions find no state and return without doing
// anything.
void register_mcp_state(lib::App& app) { app.states().manage(std::make_shared<McpState>()); }

asio::awaitable<McpStatus> start_mcp_server(lib::App& app, McpState& state) {
    auto gate = co_await state.gate().lock();
    {
        auto data = state.lock();
        // Tested while the gate is held: of two starts requested together, the second waits for
        // the first and then returns its status.
        if (data->running) co_return snapshot_mcp_status(*data);
    }
    StartCheck check = co_await app.runtime().blocking("mcp_start", [&app] { return check_start(app); });
    if (check.refusal) fail_start(state, std::move(*check.refusal), false);

    std::shared_ptr<McpListener> listener;
    try {
        listener = bind_mcp_listener(app.runtime().io(), check.settings.port);
    } catch (const Error& e) {
        fail_start(state, e.text(), true);
    }
    // Taken from the bound listener, not from the settings, so the published number is the one in
    // use.
    const std::uint16_t port = listener->port();

    auto run = std::make_shared<McpRunObjects>();
    // Each run gets its own flag. The wait in a stop is bounded, so an old loop may outlive it,
    // and reusing its flag would tell that loop to carry on.
    StopFlag stop_flag = std::make_shared<std::atomic<bool>>(false);
    InFlightCounter in_flight;
    std::shared_ptr<PendingCalls> pending;
    {
        auto data = state.lock();
        data->stop_flag = stop_flag;
        data->last_error.reset();
        data->rate_limiter->reset();
        in_flight = data->in_flight;
        pending = data->pending_calls;
        run->rate_limiter = data->rate_limiter;
        run->activity = data->activity;
    }
    run->version = std::string(kAppVersion);
    run->forwarder = std::make_shared<ToolCallForwarder>(app, pending);
    NativeToolHost host;
    host.app = &app;
    host.runner = std::make_shared<RemoteCommandRunner>(app);
    host.notifier = std::make_shared<ApprovalNotifier>(app);
    host.audit = std::make_shared<AuditWriter>(app);
    host.connections = std::make_shared<TerminalConnectionsHook>(app);
    host.port = port;
    run->native_tools = make_native_tool_handler(host);
    run->subscriptions = std::make_shared<SubscriptionHub>();
    // A fresh registry for each run means that tokens issued to terminals under an earlier run are
    // not carried over.
    run->agent_tokens = std::make_shared<terminal::TerminalTokenRegistry>();
    run->session_clients = std::make_shared<SessionClientTable>();
    run->port = port;

    auto loop = std::make_shared<RunningAcceptLoop>();
    loop->listener = listener;
    // The stop waits on this, so the same object must be handed to the accept loop below.
    loop->ended = std::make_shared<OneShot<bool>>(app.runtime().worker_executor());

    McpStatus status;
    {
        auto data = state.lock();
        data->running = true;
        data->port = port;
        data->server_thread = loop;
        data->approvals = run->native_tools;
        data->subscriptions = run->subscriptions;
        data->agent_tokens = run->agent_tokens;
        log::info(kLog, "mcp: listening on 127.0.0.1:{}", port);
        // Taken under the same lock as the changes, so the caller gets the status of this very
        // start.
        status = snapshot_mcp_status(*data);
    }
    if (auto* slot = terminal_slot(app)) slot->publish(port, run->agent_tokens);
    // Requests are answered from here on, with everything above in place;
    // until then connections wait in the listen queue.
    spawn_mcp_accept_loop(app.runtime(),
                          AcceptLoop{listener, stop_flag, in_flight, make_request_context_factory(app, run),
                                     &handle_mcp_http_request},
                          loop->ended);
    co_return status;
}

asio::awaitable<McpStatus> stop_mcp_server(lib::App& app, McpState& state) {
    auto gate = co_await state.gate().lock();
    StoppedRun run = take_run(app, state);
    // Null when the server was not running; the stop then has nothing to wait for.
    if (run.loop) {
        // Its end is the listener's release: the port is free once this returns.
        co_await run.loop->ended->wait_for(kLoopEndLimit);
    }
    finish_stop(run);
    auto data = state.lock();
    co_return snapshot_mcp_status(*data);
}

// Takes no gate, since a plain function cannot await one, and logs an Error such as a poisoned
// lock so that the exit goes on.
void stop_mcp_server_at_exit(lib::App& app) {
    auto state = app.state<McpState>();
    if (!state) return;
    try {
        StoppedRun run = take_run(app, *state);
        finish_stop(run);
    } catch (const Error& e) {
        log::warn(kLog, "mcp: stop at exit failed: {}", e.text());
    }
}

asio::awaitable<void> start_mcp_at_boot(lib::App& app) {
    auto state = app.state<McpState>();
    if (!state) co_return;
    McpSettings settings = co_await app.runtime().blocking("mcp autostart", [&app] { return load_mcp_settings(app); });
    // Ends quietly when the server is disabled or has no token. Calling start without a token
    // would instead store an error text and log a warning.
    if (!settings.enabled || !settings.token_hash) co_return;
    try {
        co_await start_mcp_server(app, *state);
    } catch (const Error& e) {
        log::warn(kLog, "mcp: autostart failed: {}", e.text());
    }
}

void restart_mcp_server(lib::App& app) {
    auto state = app.state<McpState>();
    if (!state) return;
    // The lambda captures nothing and takes its values as parameters, which the coroutine frame
    // keeps. Captures would die with the temporary lambda at the first suspension. The shared
    // pointer keeps the state alive until the task ends.
    app.runtime().spawn_coroutine([](lib::App& a, std::shared_ptr<McpState> s) -> asio::awaitable<void> {
        try {
            co_await stop_mcp_server(a, *s);
        } catch (const Error& e) {
            log::warn(kLog, "mcp: stop before restart failed: {}", e.text());
        }
        // Runs even after a failed stop, and reads the settings again, so an account with the
        // server disabled is left without one.
        co_await start_mcp_at_boot(a);
    }(app, std::move(state)));
}

void notify_mcp_subscribers(McpState& state, ListChange change) {
    std::shared_ptr<SubscriptionHub> hub;
    try {
        // The hub is copied under the lock and marked after its release; the copy keeps it alive
        // if a stop runs in between.
        auto data = state.lock();
        hub = data->subscriptions;
    } catch (const Error&) {
        return;
    }
    if (hub) mark_list_change(*hub, change);
}

void deliver_mcp_answer(lib::App& app, McpState& state, std::uint64_t request_id, bool ok, std::optional<Json> result,
                        std::optional<Json> error) {
    // The table outlives a stop, so a late answer still has one to go to; finish_stop has dropped
    // the calls that waited in it.
    std::shared_ptr<PendingCalls> pending;
    {
        auto data = state.lock();
        pending = data->pending_calls;
    }
    deliver_tool_answer(*pending, request_id, ok, std::move(result), std::move(error), account_open_now(app));
}

}  // namespace zolvet::mcp
