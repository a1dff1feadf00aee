/*
 * Connects the vault's sync commands to the code that does the work. Handlers that lock the
 * session or read the database directly pass a lambda to on_pool, while enrolment and cold start
 * are coroutines awaited in place. States and arguments are taken from the invocation before the
 * work begins. Where a command needs both locks, it takes the session before the database.
 */
#include "vault/sync/sync_commands.h"

#include <optional>

#include "core/error.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "sync/db/sync_db.h"
#include "vault/cloud/status.h"
#include "vault/on_pool.h"
#include "vault/session/vault_state.h"
#include "vault/sync/cold_start.h"
#include "vault/sync/drain.h"
#include "vault/sync/enrolment.h"
#include "vault/sync/maintenance.h"

namespace zolvet::vault {
namespace {

using boost::asio::awaitable;

awaitable<Json> vault_sync_status(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    // The lambdas capture this reference by reference, which binds them to the application itself
    // and not to the local name. They therefore stay valid after the handler has returned its
    // awaitable, as long as the application lives.
    lib::App& app = in.app();
    return on_pool(in, [state, &app] {
        // The copy is wiped when it leaves scope, on every path.
        std::optional<SecretBytes> key = with_vault_state(*state, [](VaultSession& session) {
            return session.data_key ? std::optional<SecretBytes>(session.data_key->clone()) : std::nullopt;
        });
        // An empty optional tells the reader that the vault is locked. When set, it points into
        // the key copy above, which must outlive the status read.
        std::optional<std::span<const std::byte>> view;
        if (key) view = key->view();
        return vault_sync::read_vault_sync_status(sync::sync_db_of(app), view);
    });
}

awaitable<Json> vault_sync_migrate(lib::Invocation&) { co_return vault_sync::vault_sync_migrate_report(); }

awaitable<Json> vault_sync_pending_count(lib::Invocation& in) {
    lib::App& app = in.app();
    return on_pool(in, [&app] { return Json(vault_sync_pending_count_body(sync::sync_db_of(app))); });
}

// The first drain answers empty when the session is locked, and the second then runs without a
// key, so the caller gets a report of the same shape either way.
awaitable<Json> vault_sync_drain(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app] {
        sync::SyncDb& db = sync::sync_db_of(app);
        // The session is held a slice of groups at a time: a lock asked for
        // meanwhile ends the pass at the next slice.
        if (auto report = drain_staged_per_session_slice(*state, db, SessionWait::Wait)) return to_json(*report);
        // Locked: nothing opens, and every group is counted as kept.
        return to_json(drain_staged_in_slices(db, sync::open_sync_target_text(db), std::nullopt));
    });
}

awaitable<Json> vault_sync_delete_everywhere(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    // Both arguments are read while the lambda is being built, so the work owns its copies and a
    // bad argument fails before anything is queued.
    return on_pool(in, [state, &app, id = in.arg<std::string>("id"), confirm = in.arg<bool>("confirm")] {
        vault_sync_delete_everywhere_body(app, *state, sync::sync_db_of(app), id, confirm);
        return Json(nullptr);
    });
}

// No session is involved, so the cloud copy can be forgotten while the vault is locked.
awaitable<Json> vault_sync_forget_cloud(lib::Invocation& in) {
    lib::App& app = in.app();
    return on_pool(in, [&app] {
        vault_sync_forget_cloud_body(app, sync::sync_db_of(app));
        return Json(nullptr);
    });
}

// Unlike the pass after an unlock, a failure here is not logged and swallowed but reaches the
// caller. The session is held throughout, so the key view stays valid until the report is built.
awaitable<Json> vault_sync_reconcile(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    lib::App& app = in.app();
    return on_pool(in, [state, &app] {
        return with_vault_state(*state, [&](VaultSession& session) {
            return sync::with_sync_conn(sync::sync_db_of(app), [&](sync::Connection& conn) {
                if (!session.data_key) throw Error(std::string(kVaultLocked));
                return to_json(reconcile_vault_scope(conn, session.data_key->view()));
            });
        });
    });
}

// This is a coroutine so that the state handle lives in its frame: enrolment gets a plain
// reference, which must hold until the awaited work is done.
awaitable<Json> vault_sync_enroll(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    std::string user_id = in.arg<std::string>("userId");
    co_return co_await enroll_vault_sync(in.app(), *state, std::move(user_id));
}

awaitable<Json> vault_sync_disenroll(lib::Invocation& in) {
    lib::App& app = in.app();
    return on_pool(in, [&app] {
        disenroll_vault_sync(app, sync::sync_db_of(app));
        return Json(nullptr);
    });
}

awaitable<Json> vault_cold_start_probe(lib::Invocation& in) { co_return co_await probe_cold_start(in.app()); }

// The secret is passed on as a view, so it has to stay in this frame across the await; returning
// the inner awaitable directly would leave the view dangling.
awaitable<Json> vault_cold_start_unlock(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    SecretText secret = in.arg<SecretText>("secret");  // wiped when the command ends
    co_return co_await unlock_cold_start(in.app(), *state, std::string_view(secret.data(), secret.size()));
}

}  // namespace

// The strings are the names callers use, so changing one breaks them even though the code still
// compiles.
void register_vault_sync_commands(lib::CommandRegistry& commands) {
    commands.bind("vault_sync_status", &vault_sync_status);
    commands.bind("vault_sync_migrate", &vault_sync_migrate);
    commands.bind("vault_sync_pending_count", &vault_sync_pending_count);
    commands.bind("vault_sync_drain", &vault_sync_drain);
    commands.bind("vault_sync_delete_everywhere", &vault_sync_delete_everywhere);
    commands.bind("vault_sync_forget_cloud", &vault_sync_forget_cloud);
    commands.bind("vault_sync_reconcile", &vault_sync_reconcile);
    commands.bind("vault_sync_enroll", &vault_sync_enroll);
    commands.bind("vault_sync_disenroll", &vault_sync_disenroll);
    commands.bind("vault_cold_start_probe", &vault_cold_start_probe);
    commands.bind("vault_cold_start_unlock", &vault_cold_start_unlock);
}

}  // namespace zolvet::vault
