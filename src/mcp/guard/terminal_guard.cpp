#include "mcp/guard/terminal_guard.h"

#include "lib/app.h"
#include "mcp/guard/audit/audit_log.h"

namespace zolvet::mcp::guard {

TerminalGuard start_terminal_guard(lib::App& app, std::shared_ptr<ApprovalEvents> events,
                                   std::shared_ptr<CommandRunner> runner, std::uint16_t server_port) {
    lib::App* owner = &app;
    auto broker = ApprovalBroker::create(BrokerParts{
        std::move(events),
        [owner](const AuditRecord& record) { mcp::terminal_audit_append(*owner, record); },
        std::move(runner),
        server_port,
        [owner](boost::asio::awaitable<void> run) { owner->runtime().spawn_coroutine(std::move(run)); },
        {},
        &app.runtime(),
    });
    broker->start_sweeper(app.runtime());
    auto tools = std::make_shared<TerminalTools>(make_app_terminal_host(app), broker);
    return TerminalGuard{std::move(broker), std::move(tools)};
}

void stop_terminal_guard(TerminalGuard& guard) {
    if (!guard.broker) return;
    guard.broker->cancel_pending_approvals();
    guard.tools.reset();
    guard.broker.reset();
}

}  // namespace zolvet::mcp::guard
