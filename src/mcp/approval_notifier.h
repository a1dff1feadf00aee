// How the terminal guard tells the user about agents' terminal commands:
// pending approvals (event, window brought forward, a notification),
// cancelled approvals and commands run under a session grant, and the audit
// records it writes. Built at every server start over the application
// handle; callable from any thread; never fails towards the caller.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::mcp {

struct AuditRecord;  // one line of the terminal audit log, defined by the audit log

class ApprovalNotifier {
public:
    explicit ApprovalNotifier(lib::App& app) : app_(&app) {}
    // `approval` is the pending approval's JSON form.
    void announce_pending_approval(const Json& approval);
    void announce_approval_cancelled(std::string_view approval_id);
    void announce_auto_approved(const Json& approval);

private:
    lib::App* app_;
};

class AuditWriter {
public:
    explicit AuditWriter(lib::App& app) : app_(&app) {}
    void append_audit_record(const AuditRecord& record);

private:
    lib::App* app_;
};

// The audit log's append: one JSON line in the account's
// terminal-audit.jsonl. Defined by the audit log; until it exists,
// audit_append_unfilled.cpp drops the record.
void terminal_audit_append(lib::App& app, const AuditRecord& record);

}  // namespace zolvet::mcp
