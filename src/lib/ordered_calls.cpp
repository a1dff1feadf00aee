#include "lib/ordered_calls.h"

#include <utility>

namespace zolvet::lib {
namespace {

// Readers of the same state are listed too, so a read sent after a change
// sees it. Commands that wait for the user (a dialog) are left out: the lane
// would wait with them.
constexpr std::pair<std::string_view, OrderedState> kOrdered[] = {
    {"sync_set_auth", OrderedState::Account},
    {"local_handoff_accept", OrderedState::Account},
    {"local_handoff_decline", OrderedState::Account},
    {"mcp_start", OrderedState::McpServer},
    {"mcp_stop", OrderedState::McpServer},
    {"mcp_status", OrderedState::McpServer},
    {"mcp_generate_token", OrderedState::McpServer},
    {"mcp_settings_get", OrderedState::McpServer},
    {"mcp_settings_set", OrderedState::McpServer},
    {"mcp_set_sign_in_required", OrderedState::McpServer},
    {"mcp_terminal_allowlist_get", OrderedState::McpServer},
    {"mcp_terminal_allowlist_set", OrderedState::McpServer},
    {"mcp_terminal_session_grant", OrderedState::McpServer},
    {"mcp_terminal_revoke_session_grant", OrderedState::McpServer},
    {"mcp_attachment_folder_remove", OrderedState::McpServer},
    {"vault_lock", OrderedState::Vault},
    {"vault_unlock", OrderedState::Vault},
    {"vault_unlock_with_secret", OrderedState::Vault},
    {"vault_status", OrderedState::Vault},
    {"vault_settings_get", OrderedState::Vault},
    {"vault_settings_set", OrderedState::Vault},
    {"mail_catcher_start", OrderedState::MailCatcher},
    {"mail_catcher_stop", OrderedState::MailCatcher},
    {"mail_catcher_status", OrderedState::MailCatcher},
    {"mail_catcher_set_keep", OrderedState::MailCatcher},
};

}  // namespace

OrderedState ordered_state_of(std::string_view command, const Json& args) noexcept {
    // Turning attachments from any folder on asks the user first, turning
    // them off asks nothing: only the off form takes a place in the lane.
    if (command == "mcp_attachment_any_folder_set") {
        const auto enabled = args.is_object() ? args.find("enabled") : args.end();
        const bool off = enabled != args.end() && enabled->is_boolean() && !enabled->get<bool>();
        return off ? OrderedState::McpServer : OrderedState::None;
    }
    for (const auto& [name, state] : kOrdered) {
        if (name == command) return state;
    }
    return OrderedState::None;
}

}  // namespace zolvet::lib
