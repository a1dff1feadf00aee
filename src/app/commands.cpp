// Binds the shell's own commands, then asks every subsystem to bind its own.
#include "app/window_commands.h"
#include "db/common/stop_query.h"
#include "db/mysql/commands.h"
#include "db/postgres/commands.h"
#include "db/scripts/commands.h"
#include "db/sqlite/commands.h"
#include "db/vault/commands.h"
#include "fs_guard/commands.h"
#include "ftp/commands.h"
#include "git/adopt/adopt.h"
#include "git/code_repo/code_repo.h"
#include "git/commands.h"
#include "git/history/history.h"
#include "lib/app.h"
#include "lib/launch_at_login.h"
#include "links/content/inbox.h"
#include "mail_catcher/commands.h"
#include "mcp/bridge_install/commands.h"
#include "mcp/commands.h"
#include "mock/server/commands.h"
#include "net/grpc/commands.h"
#include "net/http/commands.h"
#include "net/oauth/commands.h"
#include "net/sse/commands.h"
#include "net/websocket/commands.h"
#include "runner/commands.h"
#include "ssh/known_hosts/commands.h"
#include "ssh/term/commands.h"
#include "sync/account/account_data_commands.h"
#include "sync/account/chat_cache_commands.h"
#include "sync/account/scope_move_commands.h"
#include "sync/account/signout_commands.h"
#include "sync/db/crypto_commands.h"
#include "sync/engine/status_commands.h"
#include "sync/handoff/commands.h"
#include "sync/records/records_commands.h"
#include "sync/workspace/workspace_commands.h"
#include "terminal/commands.h"
#include "tunnel/registry.h"
#include "updates/commands.h"
#include "vault/commands.h"
#include "vault/export/export_commands.h"

namespace zolvet::lib {
namespace {

// Answers with the links waiting in the content link inbox, as a JSON array. The inbox is the
// shared object that register_managed_states puts among the app's states, so that step must have
// run before this command is called; binding the command does not need it yet.
Json deep_link_take_pending(Invocation& in) {
    auto inbox = in.state<content_link::Inbox>("inbox");
    // Made an array up front: a default Json is null, so an empty inbox would otherwise answer
    // null instead of [].
    Json out = Json::array();
    // Links are moved out of what take_all returned, and keep its order: two waiting links give a
    // two-element array.
    for (auto& link : inbox->take_all()) out.push_back(std::move(link));
    return out;
}

}  // namespace

// Each call receives the same registry and adds its own names to it. Nothing is returned or
// counted here, so a subsystem left out still builds and its commands are just not bound; an
// exception from one call skips the calls after it. A subsystem that also holds state or needs
// closing has its other steps in register_managed_states and on_exit.
void register_all_commands(CommandRegistry& commands) {
    // Only the function's address is stored, and the inbox is looked up at each call. The handler
    // is local to this file, so it has to be bound here.
    commands.bind("deep_link_take_pending", &deep_link_take_pending);
    register_window_commands(commands);
    register_launch_at_login_commands(commands);
    // The sync commands come in separate groups, one call each; the account data group is bound
    // further down, after the databases.
    sync::register_sync_crypto_commands(commands);
    fs_guard::register_fs_guard_commands(commands);
    sync::register_workspace_commands(commands);
    sync::register_records_commands(commands);
    sync::register_chat_cache_commands(commands);
    sync::register_scope_move_commands(commands);
    sync::register_sync_engine_commands(commands);
    sync::register_signout_commands(commands);
    http::register_http_commands(commands);
    grpc_client::register_grpc_commands(commands);
    oauth::register_oauth_commands(commands);
    vault::register_vault_commands(commands);
    vault::register_vault_export_commands(commands);
    terminal::register_terminal_commands(commands);
    mcp::register_mcp_commands(commands);
    mcp::register_bridge_install_commands(commands);
    mail_catcher::register_mail_catcher_commands(commands);
    mock_server::register_mock_commands(commands);
    db_sqlite::register_sqlite_commands(commands);
    db_mysql::register_mysql_commands(commands);
    db_postgres::register_postgres_commands(commands);
    // Kept in the common database code and bound by its own call, apart from the engines' calls
    // above.
    db_common::register_stop_query_command(commands);
    db_vault::register_db_vault_commands(commands);
    db_scripts::register_script_commands(commands);
    sync::register_account_data_commands(commands);
    handoff::register_handoff_commands(commands);
    ws_client::register_ws_commands(commands);
    tunnel::register_tunnel_commands(commands);
    runner::register_runner_commands(commands);
    sse_stream::register_ai_stream_commands(commands);
    updates::register_update_commands(commands);
    ssh::register_known_hosts_commands(commands);
    ssh::register_ssh_commands(commands);
    ftp::register_ftp_commands(commands);
    // Git is split the same way: history, code repo and adopt each need their own call below.
    git::register_git_commands(commands);
    git::register_git_history_commands(commands);
    git::register_code_repo_commands(commands);
    git::register_git_adopt_commands(commands);
}

}  // namespace zolvet::lib
