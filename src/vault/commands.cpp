#include "vault/commands.h"

#include <memory>
#include <optional>
#include <string>

#include "lib/app.h"
#include "sync/db/sync_db.h"
#include "sync/db/paths.h"
#include "vault/bootstrap.h"
#include "vault/session_ops.h"
#include "vault/unlock.h"
#include "vault/vault_state.h"
#include "vault/vault_status.h"
#include "vault_sync/unlock_hook.h"

namespace zolvet::vault {
namespace {

using boost::asio::awaitable;

// Every vault command's blocking work answers "vault task failed: <what>"
// when it fails abnormally.
constexpr std::string_view kOperation = "vault";

template <class F>
awaitable<Json> on_pool(lib::Invocation& in, F work) {
    co_return co_await in.app().runtime().blocking(kOperation, std::move(work));
}

awaitable<Json> vault_status(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app] {
        sync::SyncDb& db = sync::sync_db_of(app);
        return with_vault_state(*state, [&](VaultSession& session) { return to_json(build_vault_status(session, db)); });
    });
}

awaitable<Json> unlock_command(lib::Invocation& in, std::optional<SecretText> secret) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, secret = std::move(secret)] {
        std::optional<std::string_view> text;
        if (secret) text = as_view(*secret);
        auto hook = [&app](std::span<const std::byte> key) { vault_sync::run_vault_unlock_hook(app, key); };
        return to_json(unlock_and_report(*state, sync::sync_db_of(app), text, hook));
    });
}

awaitable<Json> vault_unlock(lib::Invocation& in) { return unlock_command(in, std::nullopt); }

awaitable<Json> vault_unlock_with_secret(lib::Invocation& in) {
    return unlock_command(in, in.arg<SecretText>("secret"));
}

awaitable<Json> vault_verify_secret(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, secret = in.arg<SecretText>("secret")] {
        return Json(verify_vault_secret(*state, sync::sync_db_of(app), as_view(secret)));
    });
}

awaitable<Json> vault_bootstrap_prepare(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, passphrase = in.arg<SecretText>("passphrase"),
                        confirm = in.arg<SecretText>("confirm"), email = in.opt<std::string>("accountEmail")] {
        std::optional<std::string_view> account_email;
        if (email) account_email = *email;
        return to_json(prepare_vault_bootstrap(*state, sync::sync_db_of(app), as_view(passphrase), as_view(confirm),
                                               account_email));
    });
}

awaitable<Json> vault_bootstrap_commit(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app, handle = in.arg<std::string>("handle")] {
        commit_vault_bootstrap(*state, sync::sync_db_of(app), handle);
        return Json(nullptr);
    });
}

awaitable<Json> vault_master_status(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app] {
        auto account_dir = [&app] { return sync::current_account_dir(app); };
        return to_json(vault_master_status_body(*state, sync::sync_db_of(app), account_dir));
    });
}

awaitable<Json> vault_master_cancel(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    return on_pool(in, [state, handle = in.arg<std::string>("handle")] {
        vault_master_cancel_body(*state, handle);
        return Json(nullptr);
    });
}

awaitable<Json> vault_touch_activity(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    return on_pool(in, [state] {
        vault_touch_activity_body(*state);
        return Json(nullptr);
    });
}

awaitable<Json> vault_lock(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    return on_pool(in, [state] {
        vault_lock_body(*state);
        return Json(nullptr);
    });
}

}  // namespace

void register_vault_commands(lib::CommandRegistry& commands) {
    commands.bind("vault_status", &vault_status);
    commands.bind("vault_unlock", &vault_unlock);
    commands.bind("vault_unlock_with_secret", &vault_unlock_with_secret);
    commands.bind("vault_verify_secret", &vault_verify_secret);
    commands.bind("vault_bootstrap_prepare", &vault_bootstrap_prepare);
    commands.bind("vault_bootstrap_commit", &vault_bootstrap_commit);
    commands.bind("vault_master_status", &vault_master_status);
    commands.bind("vault_master_cancel", &vault_master_cancel);
    commands.bind("vault_touch_activity", &vault_touch_activity);
    commands.bind("vault_lock", &vault_lock);
}

}  // namespace zolvet::vault
