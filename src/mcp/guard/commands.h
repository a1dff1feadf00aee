// The interface's commands of the terminal guard: the answer to an approval
// prompt, the session grants, the audit log and the allow-list.
#pragma once

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::mcp::guard {

// Binds mcp_terminal_respond, mcp_terminal_session_grant,
// mcp_terminal_revoke_session_grant, mcp_terminal_audit,
// mcp_terminal_allowlist_get and mcp_terminal_allowlist_set, and makes the
// agent terminals read their commands through the guard's capture.
void register_guard_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::mcp::guard
