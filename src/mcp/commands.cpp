/*
 * Pairs the MCP command names with the functions that answer them and binds each pair into the
 * command registry. One handler lives here and hands out the usage tally; the others come from the
 * included headers, some bound as they are and some wrapped by on_blocking_pool. The guard
 * commands come last, through a function of their own.
 */
#include "mcp/commands.h"

#include "lib/dispatcher.h"
#include "mcp/attachment_folders.h"
#include "mcp/guard/commands.h"
#include "mcp/server_commands.h"
#include "mcp/settings_commands.h"
#include "mcp/usage_tally.h"

namespace zolvet::mcp {
namespace {

// The keys used since the last call, in ascending order; the tally is left empty.
Json mcp_usage_drain(lib::Invocation&) {
    // Starts as an array so that a drain with no keys answers [] and not null.
    Json out = Json::array();
    for (auto& key : drain_usage_tally()) out.push_back(std::move(key));
    return out;
}

}  // namespace

void register_mcp_commands(lib::CommandRegistry& commands) {
    commands.bind("mcp_usage_drain", &mcp_usage_drain);
    commands.bind("mcp_settings_get", lib::on_blocking_pool(&mcp_settings_get));
    commands.bind("mcp_settings_set", lib::on_blocking_pool(&mcp_settings_set));
    commands.bind("mcp_generate_token", lib::on_blocking_pool(&mcp_generate_token));
    commands.bind("mcp_attachment_folder_add", &mcp_attachment_folder_add);
    commands.bind("mcp_attachment_folder_remove", lib::on_blocking_pool(&mcp_attachment_folder_remove));
    commands.bind("mcp_attachment_any_folder_set", &mcp_attachment_any_folder_set);
    commands.bind("mcp_start", &mcp_start);
    commands.bind("mcp_stop", &mcp_stop);
    commands.bind("mcp_status", &mcp_status);
    commands.bind("mcp_set_sign_in_required", &mcp_set_sign_in_required);
    commands.bind("mcp_respond", &mcp_respond);
    commands.bind("mcp_notify_changed", &mcp_notify_changed);
    commands.bind("mcp_activity", &mcp_activity);
    guard::register_guard_commands(commands);
}

}  // namespace zolvet::mcp
