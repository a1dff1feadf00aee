#include "mcp/guard/native_tools.h"

#include "lib/app.h"
#include "mcp/mcp_state.h"

namespace zolvet::mcp::guard {

GuardToolHandler::GuardToolHandler(lib::App& app, TerminalGuard guard, std::shared_ptr<NativeToolHandler> media)
    : app_(&app), broker_(guard.broker), guard_(std::move(guard)), media_(std::move(media)) {}

boost::asio::awaitable<NativeToolAnswer> GuardToolHandler::call(std::string name, Json arguments) {
    if (name.starts_with("media_")) {
        if (media_) co_return co_await media_->call(std::move(name), std::move(arguments));
        co_return NativeToolFailure{std::nullopt, "the media tool is not available"};
    }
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
    if (media_) media_->stop();
    stop_terminal_guard(guard_);
}

std::shared_ptr<ApprovalBroker> running_approval_broker(lib::App& app) {
    std::shared_ptr<McpState> state = app.state<McpState>();
    if (!state) return nullptr;
    std::shared_ptr<NativeToolHandler> tools;
    {
        auto data = state->lock();
        if (!data->running) return nullptr;
        tools = data->approvals;
    }
    auto guard = std::dynamic_pointer_cast<GuardToolHandler>(tools);
    return guard ? guard->broker() : nullptr;
}

}  // namespace zolvet::mcp::guard
