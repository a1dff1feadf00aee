#include "ssh/term/commands.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include "ftp/sessions.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "ssh/exec/connection.h"
#include "ssh/known_hosts/store.h"
#include "ssh/term/terminal.h"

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

}  // namespace

void register_ssh_commands(lib::CommandRegistry& commands) {
    register_ssh_term_commands(commands);
    commands.bind("ssh_known_hosts_remove", &known_hosts_remove);
}

}  // namespace zolvet::ssh
