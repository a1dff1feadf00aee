/*
 * Runs the small session commands under the session lock, each as one short piece of work. The
 * status nests the database lock inside it and looks for the backup file only once that inner lock
 * is free.
 */
#include "vault/session/session_ops.h"

#include <system_error>

#include "core/error.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "vault/crypto/device_scope.h"

namespace zolvet::vault {

void vault_touch_activity_body(VaultState& state) {
    with_vault_state(state, [](VaultSession& session) { session.note_activity(); });
}

void vault_master_cancel_body(VaultState& state, std::string_view handle) {
    with_vault_state(state, [&](VaultSession& session) { cancel_prepared(session, handle); });
}

MasterStatus vault_master_status_body(VaultState& state, sync::SyncDb& db,
                                      const std::function<std::filesystem::path()>& account_dir) {
    return with_vault_state(state, [&](VaultSession& session) {
        MasterStatus status = sync::with_sync_conn(db, [&](sync::Connection& conn) {
            return master_status_core(session, conn, vault_core::device_vault_scope_id(conn));
        });
        // After the database lock is released: resolving the account folder takes it.
        try {
            std::error_code ec;
            // The error_code overload turns a file system failure into no backup instead of a
            // throw. An Error from account_dir() is caught below; other exceptions pass on.
            status.backup_available = std::filesystem::exists(account_dir() / kSnapshotBackupName, ec) && !ec;
        } catch (const Error&) {
            status.backup_available = false;
        }
        return status;
    });
}

void vault_lock_body(VaultState& state) {
    with_vault_state(state, [](VaultSession& session) { forget_vault_key(session); });
}

boost::asio::awaitable<void> run_blocking_vault_lock(lib::App& app, VaultState& state) {
    // The lambda holds state by reference, so state must outlive the awaited work.
    co_await app.runtime().blocking("vault", [&state] { vault_lock_body(state); });
}

}  // namespace zolvet::vault
