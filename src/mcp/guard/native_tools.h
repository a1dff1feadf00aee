// The terminal guard as the MCP server's native tools: the dispatcher hands
// it every call of a terminal tool (a name not beginning "media_") and the
// stop of the server. One per server run; calls arrive on the request
// handlers' strands, the stop on the server's.
#pragma once

#include <memory>

#include "mcp/dispatch/native_tool_seam.h"
#include "mcp/guard/terminal_guard.h"

namespace zolvet::mcp::guard {

class GuardToolHandler final : public NativeToolHandler {
public:
    // `media`: the handler of the "media_" tools, or nullptr while there is none.
    GuardToolHandler(lib::App& app, TerminalGuard guard, std::shared_ptr<NativeToolHandler> media = nullptr);

    boost::asio::awaitable<NativeToolAnswer> call(std::string name, Json arguments) override;
    void stop() override;

    std::shared_ptr<ApprovalBroker> broker() const { return broker_; }

private:
    lib::App* app_;
    std::shared_ptr<ApprovalBroker> broker_;  // kept after stop, so late polls answer not found
    TerminalGuard guard_;
    std::shared_ptr<NativeToolHandler> media_;
};

// The broker of the running MCP server, or nullptr when it is stopped (or
// its native tools are not the guard's). Throws "mcp state lock poisoned".
std::shared_ptr<ApprovalBroker> running_approval_broker(lib::App& app);

}  // namespace zolvet::mcp::guard
