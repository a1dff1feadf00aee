// Start-up order shared by the desktop program and the headless host: the
// managed states, the setup work that needs no window, and the exit step.
#include "core/error.h"
#include "core/log.h"
#include "db/sqlite/commands.h"
#include "ftp/commands.h"
#include "generated/plugins.h"
#include "git/commands.h"
#include "lib/app.h"
#include "links/content/inbox.h"
#include "links/deep/router.h"
#include "mail_catcher/catcher.h"
#include "mcp/lifecycle.h"
#include "mock/server/state.h"
#include "net/grpc/commands.h"
#include "net/http/commands.h"
#include "net/oauth/commands.h"
#include "net/sse/commands.h"
#include "net/websocket/commands.h"
#include "runner/watcher.h"
#include "ssh/term/terminal.h"
#include "sync/db/boot.h"
#include "sync/db/sync_db.h"
#include "sync/engine/engine.h"
#include "sync/engine/set_auth.h"
#include "sync/engine/vault_cycle.h"
#include "sync/handoff/first_handoff.h"
#include "terminal/commands.h"
#include "tunnel/registry.h"
#include "updates/download.h"
#include "vault/cloud/gate.h"
#include "vault/cloud/incoming.h"
#include "vault/cloud/push_block.h"
#include "vault/passkeys/passkey_move.h"
#include "vault/services/export_tickets.h"
#include "vault/session/lock_services.h"
#include "vault/session/session_ops.h"
#include "vault/session/vault_state.h"
#include "vault/sync/drain.h"
#include "vault/sync/sweep.h"

namespace zolvet::lib {
namespace {

// What an account switch asks of the subsystems above the sync engine that
// exist so far: the vault is locked before the other account's database
// opens, so no key of one account stays open beside another's data.
class AccountSwitchSteps final : public sync::AccountSwitchHooks {
public:
    boost::asio::awaitable<void> lock_vault(App& app) override {
        auto state = app.state<vault::VaultState>();
        if (state) co_await vault::run_blocking_vault_lock(app, *state);
    }
    // Signing out ends every tunnel: none may go on under the old account.
    void close_all_tunnels(App&) override { tunnel::close_all_tunnels(); }
    // The MCP server follows the account now open: stopped, then started
    // again when that account enables it. A task, so the switch never waits.
    void db_switched(App& app, const sync::SyncTarget&) override { mcp::restart_mcp_server(app); }
};

// What a vault sync cycle asks of the vault.
class VaultCycleSteps final : public sync::VaultCycleServices {
public:
    sync::VaultGate sync_gate(sync::Connection& conn) override {
        vault_sync::VaultSyncGate gate = vault_sync::vault_scope_sync_gate(conn);
        switch (gate.kind) {
        case vault_sync::VaultSyncGate::Kind::Ready: return {};
        case vault_sync::VaultSyncGate::Kind::UpdateRequired: return {sync::VaultGate::Kind::Blocked, {}};
        case vault_sync::VaultSyncGate::Kind::Hold:
            return {sync::VaultGate::Kind::Held, std::vector<std::string>(gate.held.begin(), gate.held.end()),
                    gate.meta_waits_for_rekey};
        case vault_sync::VaultSyncGate::Kind::Failed: break;
        }
        throw Error(gate.error);
    }
    void set_rekey_push_block(sync::Connection& conn, std::string_view error_text) override {
        vault_sync::set_rekey_push_block(conn, error_text);
    }
    void clear_rekey_push_block(sync::Connection& conn) override { vault_sync::clear_rekey_push_block(conn); }
    std::int64_t count_vault_incoming(sync::Connection& conn) override {
        return vault_sync::count_vault_incoming(conn);
    }
    void move_deferred_passkeys(App& app) override { vault::move_deferred_passkeys(app); }
    void process_vault_incoming(App& app) override { vault::process_vault_incoming(app); }
    std::optional<sync::VaultSweepPlan> sweep_ready(App& app) override {
        std::optional<vault::SweepPlan> plan = vault::vault_sweep_ready(app);
        if (!plan) return std::nullopt;
        return sync::VaultSweepPlan{std::move(plan->scope), static_cast<std::int64_t>(plan->epoch)};
    }
    std::int64_t sweep_collect(App& app, std::string_view scope_id, const std::vector<Json>& rows) override {
        return vault::vault_sweep_collect(app, scope_id, rows);
    }
    bool sweep_item(App& app, std::string_view scope_id) override {
        return vault::vault_sweep_grace_step(app, scope_id);
    }
};

}  // namespace

void register_managed_states(App& app) {
    // Fixed order; each subsystem's state joins here when it lands.
    runner::register_watcher_state(app);
    terminal::register_terminal_state(app);
    app.states().manage(std::make_shared<mock_server::MockServerState>());
    app.states().manage(mail_catcher::new_mail_catcher_state(app));
    app.states().manage(std::make_shared<vault::VaultState>());  // locked, lock timeout 3600 s
    app.states().manage(std::make_shared<vault::ExportTickets>());
    app.states().manage(std::make_shared<content_link::Inbox>());
    app.states().manage(std::make_shared<CloseToTray>());
    app.states().manage(std::shared_ptr<sync::AccountSwitchHooks>(std::make_shared<AccountSwitchSteps>()));
    app.states().manage(std::shared_ptr<sync::VaultCycleServices>(std::make_shared<VaultCycleSteps>()));
    http::register_http_states(app);
    generated::register_plugin_states(app);
    updates::register_release_settings(app);
    mcp::register_mcp_state(app);
}

void setup_core(App& app) {
    auto boot = sync::init_sync_at_boot(app);
    log::info("zolvet::lib", "sync: opened {} at boot", sync::describe_boot_result(boot));
    if (boot) {
        // A first hand-off the last run left half-way is finished before
        // anything else reads the account database.
        try {
            handoff::resume_if_marked(app, *boot);
        } catch (const std::exception& e) {
            log::warn("zolvet::lib", "device_migration: resume_if_marked failed at boot (continuing): {}", e.what());
        }
    }
    sync::register_engine_state(app);
    // Content links are queued now; the other start links are emitted 800 ms
    // later, once the interface listens.
    deep_link::route_start_links(app);
    // A shared program's terminal that ends takes its tunnels with it.
    tunnel::listen_for_run_exits(app);
    vault::start_vault_lock_services(app);
    // Starts only when the account's settings enable it and hold a token.
    app.runtime().spawn_coroutine(mcp::start_mcp_at_boot(app));
    git::on_git_setup();
    ftp::on_ftp_setup(app);
}

void on_exit(App& app) {
    // A long holder of the account database (a hand-off merge) is cut first:
    // the steps below may wait for work queued behind it.
    sync::close_sync_db_at_exit(app);
    // No agent reaches the program while it closes.
    mcp::stop_mcp_server_at_exit(app);
    // Terminals first: nothing started in one may outlive the program.
    terminal::on_terminal_exit(app);
    ssh::on_ssh_term_exit(app);
    runner::stop_watcher_at_exit(app);
    tunnel::on_tunnel_exit(app);
    vault::stop_vault_lock_services(app);
    http::on_http_exit(app);
    grpc_client::on_grpc_exit(app);
    ws_client::on_ws_exit(app);
    sse_stream::on_ai_stream_exit(app);
    oauth::on_oauth_exit(app);
    sync::stop_scope_tasks_at_exit(app);
    mail_catcher::on_mail_catcher_exit(app);
    db_sqlite::on_sqlite_exit(app);
    ftp::on_ftp_exit(app);
    git::on_git_exit();
}

}  // namespace zolvet::lib
