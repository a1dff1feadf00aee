// The interface's commands of the terminal guard: the answer to an approval
// prompt, the session grants, the audit log and the allow-list.
#pragma once

#include <memory>

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::mcp::guard {

class ApprovalBroker;

// Binds mcp_terminal_respond, mcp_terminal_session_grant,
// mcp_terminal_revoke_session_grant, mcp_terminal_audit,
// mcp_terminal_allowlist_get and mcp_terminal_allowlist_set, and makes the
// agent terminals read their commands through the guard's capture.
void register_guard_commands(lib::CommandRegistry& commands);

// The broker of the running MCP server, or nullptr when it is stopped.
std::shared_ptr<ApprovalBroker> running_approval_broker(lib::App& app);
// Kept by the server from its start to its stop.
void set_running_approval_broker(std::shared_ptr<ApprovalBroker> broker);
bool running_approval_broker_is(const std::shared_ptr<ApprovalBroker>& broker);

}  // namespace zolvet::mcp::guard
