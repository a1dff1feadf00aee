/*
 * Tells the user interface about approvals through application events, and for a pending one also
 * raises the main window and shows a desktop notification. Failures in these steps are logged at
 * debug level and do not reach the caller. Audit records are passed straight on to the terminal
 * audit.
 */
#include "mcp/approval_notifier.h"

#include "core/log.h"
#include "lib/app.h"
#include "platform/shell.h"

namespace zolvet::mcp {

namespace {

constexpr std::string_view kLog = "app_lib::mcp";

// Swallows the failure so that announce_pending_approval still gets to its window and notification
// steps.
void emit_quietly(lib::App& app, std::string_view name, const Json& payload) {
    try {
        app.emit(name, payload);
    } catch (const std::exception& e) {
        log::debug(kLog, "mcp: could not emit {}: {}", name, e.what());
    }
}

}  // namespace

void ApprovalNotifier::announce_pending_approval(const Json& approval) {
    emit_quietly(*app_, "mcp:terminal_approval", approval);
    // Looked up after the event went out, so listeners are told even when there is no shell.
    platform::Shell* shell = app_->shell();
    if (!shell) return;
    // Each request is tried even when the one before failed: a window the
    // user minimised or closed to the tray comes back and asks for attention.
    try {
        if (shell->has_window("main")) {
            shell->focus_main_window();  // unminimise, show, focus
            shell->request_attention("main");
        }
    } catch (const std::exception& e) {
        log::debug(kLog, "mcp: main window unavailable: {}", e.what());
    }
    try {
        shell->show_notification(platform::ChatNotification{"Zolvet", "A command is waiting for your approval.", std::nullopt},
                                 [] {});
    } catch (const std::exception& e) {
        log::debug(kLog, "mcp: approval notification unavailable: {}", e.what());
    }
}

void ApprovalNotifier::announce_approval_cancelled(std::string_view approval_id) {
    // Carries just the id, which listeners can match against the approval announced earlier.
    Json payload = Json::object();
    payload["approvalId"] = approval_id;
    emit_quietly(*app_, "mcp:terminal_approval_cancelled", payload);
}

void ApprovalNotifier::announce_auto_approved(const Json& approval) {
    emit_quietly(*app_, "mcp:terminal_auto_approved", approval);
}

void AuditWriter::append_audit_record(const AuditRecord& record) { terminal_audit_append(*app_, record); }

}  // namespace zolvet::mcp
