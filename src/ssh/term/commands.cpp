#include "ssh/term/commands.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include "ftp/sessions.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "ssh/exec/connection.h"
#include "ssh/exec/exec_run.h"
#include "ssh/known_hosts/store.h"
#include "ssh/term/terminal.h"
#include "vault/session/lock_hooks.h"

namespace zolvet::ssh {

namespace asio = boost::asio;

namespace {

asio::awaitable<Json> known_hosts_remove(lib::Invocation& in) {
    lib::App& app = in.app();
    // The store's path first: without an account nothing else is looked at.
    std::filesystem::path path = known_hosts_path(app);
    auto host = in.arg<std::string>("host");
    auto port = in.arg<std::uint16_t>("port");
    auto remove = [path, host, port] { return remove_known_host(path, host, port); };
    // A failed removal ends here: no generation raised, nothing closed.
    bool removed = co_await app.runtime().blocking("known_hosts", std::move(remove));
    // Raised even when nothing matched, so a connection opened on a key the
    // user no longer trusts never registers.
    std::string key = host_port_key(host, port);
    bump_host_generation(key);
    drop_exec_sessions_for_host(key);
    close_agent_terminals_for_host(key);
    co_await ftp::close_ftp_sessions_for_host(key);
    co_return Json(removed);
}

asio::awaitable<Json> term_exec(lib::Invocation& in) {
    lib::App& app = in.app();
    auto conn_id = in.arg<std::string>("connId");
    auto command = in.arg<std::string>("command");
    std::chrono::seconds timeout = exec_timeout_of(in.opt<std::uint64_t>("timeoutSecs"));
    // The connection as it stands now decides where the command runs: a
    // cached session opened with another server or credential is not used.
    SshCredential credential = co_await current_ssh_credential(app, conn_id);
    if (std::optional<ExecOutput> cached =
            co_await ssh_exec_cached(app, conn_id, credential_binding(credential), command, timeout)) {
        co_return exec_output_json(*cached);
    }
    OpenedSsh opened = co_await open_ssh_for_connection(app, conn_id, std::move(credential), CheckMode::Agent);
    check_host_generation(opened.snapshot);
    ExecOutput output = co_await ssh_exec_collect(conn_id, std::move(opened), command, timeout);
    ssh_ai_exec_record(app, conn_id, command, output);
    co_return exec_output_json(output);
}

Json exec_disconnect(lib::Invocation& in) {
    remove_exec_session(in.arg<std::string>("connId"));
    return nullptr;
}

}  // namespace

void register_ssh_commands(lib::CommandRegistry& commands) {
    // Cached command sessions and agent terminals were opened with secrets
    // of the vault: none goes on past its lock (or an account switch, which
    // locks it).
    vault::add_vault_lock_hook("ssh", [] {
        drop_all_exec_sessions();
        close_all_agent_terminals();
    });
    register_ssh_term_commands(commands);
    commands.bind("ssh_term_exec", &term_exec);
    commands.bind("ssh_exec_disconnect", &exec_disconnect);
    commands.bind("ssh_known_hosts_remove", &known_hosts_remove);
}

}  // namespace zolvet::ssh
