// Stands in for the terminal audit log until it is built: records are
// dropped. Replace this file by the audit log's definition of
// terminal_audit_append().
#include "mcp/approval_notifier.h"

namespace zolvet::mcp {

void terminal_audit_append(lib::App&, const AuditRecord&) {}

}  // namespace zolvet::mcp
