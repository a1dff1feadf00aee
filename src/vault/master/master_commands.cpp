/*
 * Turns the master-password commands into jobs on the blocking pool, so that derivations and
 * database work do not hold up the coroutine's thread. Each handler takes its arguments out of the
 * invocation and hands them to a closure that owns them. The change event is sent after the write
 * has succeeded, so a failed command announces nothing. A re-key takes more steps: the cloud's
 * meta record is checked before the preparation, and a sync is kicked after a commit or an
 * adoption. The unlock helpers log their failures, because the unlock they follow has already
 * happened.
 */
#include "vault/master/master_commands.h"

#include <algorithm>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "sync/db/sync_db.h"
#include "sync/engine/engine.h"
#include "sync/engine/sync_auth.h"
#include "vault/cloud/kick.h"
#include "vault/cloud/unlock_hook.h"
#include "vault/crypto/device_scope.h"
#include "vault/items/restore.h"
#include "vault/items/snapshot.h"
#include "vault/master/email_local_part.h"
#include "vault/master/master_change.h"
#include "vault/master/rekey.h"
#include "vault/master/rekey_adopt.h"
#include "vault/master/rekey_grace.h"
#include "vault/master/rekey_guards.h"
#include "vault/on_pool.h"
#include "vault/session/vault_state.h"
#include "vault/sync/cloud_meta.h"
#include "vault/sync/maintenance.h"

namespace zolvet::vault {
namespace {

using boost::asio::awaitable;

void emit_master_changed(lib::App& app, Json payload) { app.emit(kMasterChangedEvent, payload); }

// The view points into the argument, so the optional must outlive every use of the result; the
// callers keep it in a local for the whole call.
std::optional<std::string_view> view_of(const std::optional<SecretText>& text) {
    if (!text) return std::nullopt;
    return as_view(*text);
}

std::int64_t now_secs() { return std::int64_t(unix_now_secs()); }

awaitable<Json> vault_master_change(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    // The arguments are read here, before the job is posted, and the closure keeps its own copies;
    // the job does not touch the invocation.
    auto work = [state, &app, current = in.arg<SecretText>("current"), next = in.arg<SecretText>("next"),
                 confirm = in.arg<SecretText>("confirm"), rotate = in.arg<bool>("rotateRecovery"),
                 email = in.opt<std::string>("accountEmail")] {
        sync::SyncDb& db = sync::sync_db_of(app);
        std::optional<std::string> local_part = email_local_part(email);
        MasterChangeResult result = change_master_password(*state, db, as_view(current), as_view(next),
                                                           as_view(confirm), rotate, local_part);
        with_sync_db_vault_scope(db);
        // Sent even when a recovery rotation is still parked, since the passphrase itself has
        // changed by then. The rotation sends its own event when it is committed.
        emit_master_changed(app, Json{{"op", "change"}});
        return to_json(result);
    };
    co_return co_await app.runtime().blocking(kVaultOperation, std::move(work));
}

awaitable<Json> vault_master_recovery_commit(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    auto work = [state, &app, handle = in.arg<std::string>("handle")] {
        sync::SyncDb& db = sync::sync_db_of(app);
        commit_recovery_rotation(*state, db, handle);
        with_sync_db_vault_scope(db);
        emit_master_changed(app, Json{{"op", "rotateRecovery"}});
        return Json(nullptr);
    };
    co_return co_await app.runtime().blocking(kVaultOperation, std::move(work));
}

awaitable<Json> vault_master_prepare(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    auto work = [state, &app, passphrase = in.arg<SecretText>("passphrase"), confirm = in.arg<SecretText>("confirm"),
                 email = in.opt<std::string>("accountEmail")] {
        std::optional<std::string> local_part = email_local_part(email);
        // No event here: the block is only parked, and the vault's protection has not changed yet.
        return to_json(
            prepare_master_set(*state, sync::sync_db_of(app), as_view(passphrase), as_view(confirm), local_part));
    };
    co_return co_await app.runtime().blocking(kVaultOperation, std::move(work));
}

awaitable<Json> vault_master_commit(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    auto work = [state, &app, handle = in.arg<std::string>("handle")] {
        // Called from inside commit_master_set, between the write and the closing status, so
        // listeners learn of the stored block even if working out the status fails.
        auto after_write = [&app] { emit_master_changed(app, Json{{"op", "set"}}); };
        auto hook = [&app](std::span<const std::byte> key) { run_vault_unlock_work(app, key); };
        VaultStatus status = commit_master_set(*state, sync::sync_db_of(app), handle, after_write, hook);
        // The hook above runs under the session lock and gets only the key. This pass is handed
        // the session state itself, so it waits until commit_master_set has returned and released
        // the lock.
        finish_vault_unlock(app, *state);
        return to_json(status);
    };
    co_return co_await app.runtime().blocking(kVaultOperation, std::move(work));
}

awaitable<Json> vault_master_rekey_prepare(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    // Held as locals of the coroutine because two waits come before the job that uses them; they
    // are moved into it at the end.
    auto current = in.arg<SecretText>("current");
    auto next = in.arg<SecretText>("next");
    auto confirm = in.arg<SecretText>("confirm");
    auto email = in.opt<std::string>("accountEmail");
    // Asked first: a re-key another device pushed since the last pull would
    // meet this one at the same epoch.
    awaitable<std::optional<Json>> asking = fetch_vault_meta(app);
    std::optional<Json> cloud_meta = co_await std::move(asking);
    // Capturing cloud_meta by reference is fine, as the coroutine's frame stays alive until the
    // awaited job is done. An absent record is passed on too, and the check decides what that
    // means.
    auto check = [&app, &cloud_meta] {
        sync::with_sync_conn(sync::sync_db_of(app),
                             [&](sync::Connection& conn) { check_cloud_meta_before_rekey(conn, cloud_meta); });
    };
    // A refusal is rethrown by this co_await, so the preparation with its long derivation never
    // starts.
    co_await app.runtime().blocking(kVaultOperation, std::move(check));
    auto work = [state, &app, current = std::move(current), next = std::move(next), confirm = std::move(confirm),
                 email = std::move(email)] {
        std::optional<std::string> local_part = email_local_part(email);
        std::optional<SecretText> token = sync_auth_snapshot(app);
        return to_json(prepare_vault_rekey(*state, sync::sync_db_of(app), as_view(current), as_view(next),
                                           as_view(confirm), local_part, view_of(token), now_secs()));
    };
    co_return co_await app.runtime().blocking(kVaultOperation, std::move(work));
}

awaitable<Json> vault_master_rekey_commit(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    auto work = [state, &app, handle = in.arg<std::string>("handle")] {
        sync::SyncDb& db = sync::sync_db_of(app);
        RekeyReport report;
        {
            // Read afresh instead of being kept from the preparation, because the user may have
            // signed in or out between the two commands. The inner scope destroys the token as
            // soon as the report is there, before the snapshot and the event.
            std::optional<SecretText> token = sync_auth_snapshot(app);
            report = commit_prepared_handle(*state, db, handle, view_of(token), now_secs());
        }
        with_sync_db_vault_snapshot(db);
        Json payload = Json::object();
        payload["op"] = "rekey";
        payload["keyEpoch"] = report.key_epoch;
        emit_master_changed(app, payload);
        return to_json(report);
    };
    Json report = co_await app.runtime().blocking(kVaultOperation, std::move(work));
    // A job of its own, started once the commit job has ended and given up its locks. The report
    // is returned only after it.
    auto kick = [&app] { vault_sync::kick_vault_sync(app); };
    co_await app.runtime().blocking(kVaultOperation, std::move(kick));
    co_return report;
}

awaitable<Json> vault_adopt_rekey(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    auto work = [state, &app, secret = in.arg<SecretText>("secret")] {
        // Throws when the adoption fails, which skips both the event and the kick below.
        adopt_rekey_with_secret(*state, sync::sync_db_of(app), as_view(secret));
        emit_master_changed(app, Json{{"op", "adopt"}});
    };
    co_await app.runtime().blocking(kVaultOperation, std::move(work));
    auto kick = [&app] { vault_sync::kick_vault_sync(app); };
    co_await app.runtime().blocking(kVaultOperation, std::move(kick));
    co_return Json(nullptr);
}

}  // namespace

std::optional<SecretText> sync_auth_snapshot(lib::App& app) {
    // The identity lives in the engine's state; signed out, a poisoned slot
    // or no engine at all read as no token.
    std::shared_ptr<sync::EngineState> engine = app.state<sync::EngineState>();
    if (!engine) return std::nullopt;
    std::optional<sync::SyncAuth> auth = sync::clone_sync_auth(*engine);
    if (!auth) return std::nullopt;
    SecretText token(auth->bearer_token.begin(), auth->bearer_token.end());
    // Blanks the clone's copy only; the engine keeps its own token.
    std::fill(auth->bearer_token.begin(), auth->bearer_token.end(), '\0');
    return token;
}

// When reached through commit_master_set, the session lock is held. Account-database holds taken
// here nest inside it, and nothing here may ask for the session lock again.
void run_vault_unlock_work(lib::App& app, std::span<const std::byte> data_key) noexcept {
    vault_sync::run_vault_unlock_hook(app, data_key);
    // With an empty key the hook above still runs, but the rescue pass is left out.
    if (data_key.empty()) return;
    try {
        run_unlock_rescue(sync::sync_db_of(app));
    } catch (const std::exception& e) {
        // The unlock itself succeeded; the pass runs again at the next unlock.
        log::warn("zolvet::vault_sync", "vault-sync: unlock hook skipped ({})", e.what());
    }
}

// Takes the session state, so call it with the session lock released. A failure is only logged,
// and the caller still returns its status.
void finish_vault_unlock(lib::App& app, VaultState& state) noexcept {
    try {
        run_after_unlock_pass_in_slices(sync::sync_db_of(app), state);
    } catch (const std::exception& e) {
        // The unlock itself succeeded; the pass runs again at the next unlock.
        log::warn("zolvet::vault_sync", "vault-sync: unlock hook skipped ({})", e.what());
    }
}

// The handlers are local to this source, so a command can be reached only once it is bound here,
// under the exact name its callers use.
void register_master_commands(lib::CommandRegistry& commands) {
    commands.bind("vault_master_change", &vault_master_change);
    commands.bind("vault_master_recovery_commit", &vault_master_recovery_commit);
    commands.bind("vault_master_prepare", &vault_master_prepare);
    commands.bind("vault_master_commit", &vault_master_commit);
    commands.bind("vault_master_rekey_prepare", &vault_master_rekey_prepare);
    commands.bind("vault_master_rekey_commit", &vault_master_rekey_commit);
    commands.bind("vault_adopt_rekey", &vault_adopt_rekey);
}

}  // namespace zolvet::vault
