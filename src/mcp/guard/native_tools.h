// The terminal guard as the MCP server's terminal tools: the native tools
// hand it every call of a name not beginning "media_", and the stop of the
// server. One per server run; calls arrive on the request handlers'
// strands, the stop on the server's. While it runs, its broker is the one
// the interface's commands answer for.
#pragma once

#include <memory>

#include "mcp/dispatch/native_tool_seam.h"
#include "mcp/guard/terminal_guard.h"

namespace zolvet::mcp::guard {

class GuardToolHandler final : public NativeToolHandler {
public:
    GuardToolHandler(lib::App& app, TerminalGuard guard);
    ~GuardToolHandler() override;

    boost::asio::awaitable<NativeToolAnswer> call(std::string name, Json arguments) override;
    void stop() override;

    std::shared_ptr<ApprovalBroker> broker() const { return broker_; }

private:
    lib::App* app_;
    std::shared_ptr<ApprovalBroker> broker_;  // kept after stop, so late polls answer not found
    TerminalGuard guard_;
};

// The broker of the running MCP server, or nullptr when it is stopped.
// Throws "mcp state lock poisoned".
std::shared_ptr<ApprovalBroker> running_approval_broker(lib::App& app);

}  // namespace zolvet::mcp::guard
