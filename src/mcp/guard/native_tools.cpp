#include "mcp/guard/native_tools.h"

#include <mutex>

#include "lib/app.h"
#include "mcp/mcp_state.h"

namespace zolvet::mcp::guard {

namespace {

// The broker of the live handler: one server runs per program, and the
// native tools that hold the handler keep it to themselves.
std::mutex g_live_mutex;
std::weak_ptr<ApprovalBroker> g_live;  // guarded by g_live_mutex

void forget_live(const std::shared_ptr<ApprovalBroker>& broker) {
    std::lock_guard lock(g_live_mutex);
    if (g_live.lock() == broker) g_live.reset();
}

}  // namespace

GuardToolHandler::GuardToolHandler(lib::App& app, TerminalGuard guard)
    : app_(&app), broker_(guard.broker), guard_(std::move(guard)) {
    std::lock_guard lock(g_live_mutex);
    g_live = broker_;
}

GuardToolHandler::~GuardToolHandler() { forget_live(broker_); }

boost::asio::awaitable<NativeToolAnswer> GuardToolHandler::call(std::string name, Json arguments) {
    if (name.starts_with("media_")) co_return NativeToolFailure{std::nullopt, "not a terminal tool"};
    std::shared_ptr<TerminalTools> tools = guard_.tools;
    if (!tools) co_return NativeToolFailure{std::nullopt, "the server has stopped"};
    // Settings and vault reads: blocking work. A named callable: GCC 12
    // mishandles a lambda built inside the co_await expression.
    auto work = [tools, &name, &arguments] { return tools->call(name, arguments); };
    ToolAnswer answer = co_await app_->runtime().blocking("terminal tool", std::move(work));
    if (auto* result = std::get_if<Json>(&answer)) co_return std::move(*result);
    if (auto* error = std::get_if<ToolError>(&answer)) co_return NativeToolFailure{error->code, error->message};
    co_return NativeToolFailure{std::nullopt, "the approval broker has stopped"};
}

void GuardToolHandler::stop() {
    forget_live(broker_);
    stop_terminal_guard(guard_);
}

std::shared_ptr<ApprovalBroker> running_approval_broker(lib::App& app) {
    std::shared_ptr<McpState> state = app.state<McpState>();
    if (!state) return nullptr;
    {
        auto data = state->lock();
        if (!data->running) return nullptr;
    }
    std::lock_guard lock(g_live_mutex);
    return g_live.lock();
}

}  // namespace zolvet::mcp::guard
