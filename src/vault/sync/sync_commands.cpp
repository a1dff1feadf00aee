#include "vault/sync/sync_commands.h"

#include <optional>

#include "lib/app.h"
#include "lib/dispatcher.h"
#include "sync/db/sync_db.h"
#include "vault/on_pool.h"
#include "vault/session/vault_state.h"
#include "vault_sync/status.h"

namespace zolvet::vault {
namespace {

using boost::asio::awaitable;

awaitable<Json> vault_sync_status(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app] {
        // The copy is wiped when it leaves scope, on every path.
        std::optional<SecretBytes> key = with_vault_state(*state, [](VaultSession& session) {
            return session.data_key ? std::optional<SecretBytes>(session.data_key->clone()) : std::nullopt;
        });
        std::optional<std::span<const std::byte>> view;
        if (key) view = key->view();
        return vault_sync::read_vault_sync_status(sync::sync_db_of(app), view);
    });
}

awaitable<Json> vault_sync_migrate(lib::Invocation&) { co_return vault_sync::vault_sync_migrate_report(); }

}  // namespace

void register_vault_sync_commands(lib::CommandRegistry& commands) {
    commands.bind("vault_sync_status", &vault_sync_status);
    commands.bind("vault_sync_migrate", &vault_sync_migrate);
}

}  // namespace zolvet::vault
