// The terminal guard of one run of the MCP server: the approval broker
// (with its sweeper) and the terminal tools that hand it proposals. The
// server creates it at every start with its events object, its runner and
// its port, and stops it at every stop.
#pragma once

#include <cstdint>
#include <memory>

#include "mcp/guard/approval/broker.h"
#include "mcp/guard/tools/terminal_tools.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::mcp::guard {

struct TerminalGuard {
    std::shared_ptr<ApprovalBroker> broker;
    std::shared_ptr<TerminalTools> tools;
};

// Audit records go to the log of the account current at the start; runs and the sweeper are
// tasks of the application's runtime.
TerminalGuard start_terminal_guard(lib::App& app, std::shared_ptr<ApprovalEvents> events,
                                   std::shared_ptr<CommandRunner> runner, std::uint16_t server_port);

// Cancels what waits and drops the broker; runs already started go on to
// their end. Harmless on a guard that was never started.
void stop_terminal_guard(TerminalGuard& guard);

}  // namespace zolvet::mcp::guard
