/*
 * Answers the interface's calls by taking arguments from the invocation and passing them to the
 * live broker, the audit log or the stored MCP settings. The approval and grant handlers look the
 * broker up on every call and hold a shared pointer while using it; with no server running they
 * change nothing and answer null or an empty list. The audit and allow-list handlers do not ask
 * for a broker. Registration installs the terminal capture, then binds each handler to run on the
 * blocking pool.
 */
#include "mcp/guard/commands.h"

#include "core/log.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "mcp/guard/approval/broker.h"
#include "mcp/guard/audit/audit_log.h"
#include "mcp/guard/capture.h"
#include "mcp/guard/native_tools.h"
#include "mcp/settings/settings.h"

namespace zolvet::lib {

// An allowed connection as the interface sends it; a fault (no id, a wrong
// type) refuses the call before its body runs.
template <>
struct ArgDecoder<mcp::AllowedConnection> {
    static mcp::AllowedConnection decode(const Json& v) {
        try {
            return mcp::read_allowed_connection(v);
        } catch (const Error& e) {
            // Keeps the message but changes the type, so the dispatcher sees a decoding failure;
            // an exception that is not an Error passes through unchanged.
            throw DecodeFailure(e.what());
        }
    }
};

}  // namespace zolvet::lib

namespace zolvet::mcp::guard {

namespace {

// Get and set both answer through here, so their entries go through the same parse step before
// becoming JSON.
Json allowlist_json(const std::vector<AllowedConnection>& entries) {
    Json out = Json::array();
    for (const AllowedConnection& entry : parse_allowlist_entries(entries)) out.push_back(allowed_connection_json(entry));
    return out;
}

Json mcp_terminal_respond(lib::Invocation& inv) {
    std::string approval_id = inv.arg<std::string>("approvalId");
    bool approve = inv.arg<bool>("approve");
    // A flag left out counts as false, so a session grant has to be asked for explicitly.
    bool visible = inv.opt<bool>("visible").value_or(false);
    bool grant_session = inv.opt<bool>("grantSession").value_or(false);
    // The broker remembers the tab choice as the next card's default, and
    // only for a proposal that waits, in the account of the run it belongs to.
    if (std::shared_ptr<ApprovalBroker> broker = running_approval_broker(inv.app())) {
        broker->resolve_terminal_approval(approval_id, approve, visible, grant_session);
    }
    // Null comes back even when no broker was found, so it does not tell the interface that a
    // proposal was resolved.
    return nullptr;
}

Json mcp_terminal_session_grant(lib::Invocation& inv) {
    std::shared_ptr<ApprovalBroker> broker = running_approval_broker(inv.app());
    if (!broker) return Json::array();
    return broker->list_session_grants(broker->now());
}

Json mcp_terminal_revoke_session_grant(lib::Invocation& inv) {
    std::optional<std::string> conn_id = inv.opt<std::string>("connId");
    if (std::shared_ptr<ApprovalBroker> broker = running_approval_broker(inv.app())) {
        // Leaving connId out clears the grants of all connections; an empty string still counts as
        // an id and takes the single revoke.
        if (conn_id) {
            broker->revoke_session_grant(*conn_id);
        } else {
            broker->clear_session_grants();
        }
    }
    return nullptr;
}

Json mcp_terminal_audit(lib::Invocation& inv) {
    std::uint64_t limit = inv.opt<std::uint64_t>("limit").value_or(kDefaultAuditLimit);
    return audit_read_result_json(read_terminal_audit(inv.app(), limit));
}

Json mcp_terminal_allowlist_get(lib::Invocation& inv) {
    return allowlist_json(load_mcp_settings(inv.app()).terminal.connections);
}

Json mcp_terminal_allowlist_set(lib::Invocation& inv) {
    auto connections = inv.arg<std::vector<AllowedConnection>>("connections");
    // The lambda moves the list away and can supply it only once, so the answer is built from the
    // settings the update returns.
    McpSettings saved = update_mcp_settings(
        inv.app(), [&](McpSettings& s) { set_terminal_allowlist(s, std::move(connections)); });
    return allowlist_json(saved.terminal.connections);
}

}  // namespace

void register_guard_commands(lib::CommandRegistry& commands) {
    install_agent_pty_capture();
    // Settings, the audit files and the vault are file and database work.
    commands.bind("mcp_terminal_respond", lib::on_blocking_pool(&mcp_terminal_respond));
    commands.bind("mcp_terminal_session_grant", lib::on_blocking_pool(&mcp_terminal_session_grant));
    commands.bind("mcp_terminal_revoke_session_grant", lib::on_blocking_pool(&mcp_terminal_revoke_session_grant));
    commands.bind("mcp_terminal_audit", lib::on_blocking_pool(&mcp_terminal_audit));
    commands.bind("mcp_terminal_allowlist_get", lib::on_blocking_pool(&mcp_terminal_allowlist_get));
    commands.bind("mcp_terminal_allowlist_set", lib::on_blocking_pool(&mcp_terminal_allowlist_set));
}

}  // namespace zolvet::mcp::guard
