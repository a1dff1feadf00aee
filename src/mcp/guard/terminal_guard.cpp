#include "mcp/guard/terminal_guard.h"

#include <filesystem>
#include <optional>

#include "core/log.h"
#include "lib/app.h"
#include "mcp/guard/audit/audit_log.h"
#include "mcp/settings/settings.h"

namespace zolvet::mcp::guard {

TerminalGuard start_terminal_guard(lib::App& app, std::shared_ptr<ApprovalEvents> events,
                                   std::shared_ptr<CommandRunner> runner, std::uint16_t server_port) {
    lib::App* owner = &app;
    // The log of the account this run serves, fixed now: an account switch
    // stops the run only after the switch, and what that stop cancels, like
    // every outcome of a run already started, belongs to the account that
    // saw the proposal, never to the next one.
    std::optional<std::filesystem::path> log_path;
    try {
        log_path = terminal_audit_path(app);
    } catch (const std::exception& e) {
        log::warn("app_lib::mcp::terminal_audit", "[mcp] terminal audit path unavailable ({}); this run writes no audit lines",
                  e.what());
    }
    AuditSink sink = [log_path](const AuditRecord& record) {
        if (log_path) append_audit_record_to(*log_path, record);
    };
    // The tab choice of an approved card goes to the same account's
    // settings, fixed now for the same reason.
    std::optional<std::filesystem::path> settings_path;
    try {
        settings_path = mcp_settings_path(app);
    } catch (const std::exception& e) {
        log::warn("app_lib::mcp", "[mcp] settings path unavailable ({}); this run remembers no tab choice", e.what());
    }
    VisibleChoiceSink remember = [settings_path](bool visible) {
        if (!settings_path || load_mcp_settings_file(*settings_path).terminal_visible_tab == visible) return;
        try {
            update_mcp_settings_file(*settings_path, [&](McpSettings& s) { s.terminal_visible_tab = visible; });
        } catch (const std::exception& e) {
            log::warn("app_lib::mcp", "[mcp] could not remember the terminal visibility choice: {}", e.what());
        }
    };
    auto broker = ApprovalBroker::create(BrokerParts{
        std::move(events),
        std::move(sink),
        std::move(runner),
        server_port,
        [owner](boost::asio::awaitable<void> run) { owner->runtime().spawn_coroutine(std::move(run)); },
        {},
        &app.runtime(),
        std::move(remember),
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
