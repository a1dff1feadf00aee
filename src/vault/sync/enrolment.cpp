/*
 * Moves the vault's rows between the device-only scope and an account scope, and tells the sync
 * tasks once the move is committed. Enrolling takes three steps: a pool job collects the session
 * generation, a copy of the data key and the vault id, then the cloud is asked, then a second pool
 * job compares the generation and runs the transaction. The row checks run in both jobs because
 * the vault can change while the request is out. Disenrolling is one synchronous transaction that
 * needs no key.
 */
#include "vault/sync/enrolment.h"

#include <memory>
#include <utility>

#include "core/error.h"
#include "core/log.h"
#include "core/white_space.h"
#include "lib/app.h"
#include "sync/db/engine_notify.h"
#include "sync/db/scope_generation.h"
#include "vault/cloud/vault_records.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/vault_rows.h"
#include "vault/master/rekey_adopt.h"
#include "vault/on_pool.h"
#include "vault/session/meta.h"
#include "vault/session/meta_record.h"
#include "vault/sync/cloud_meta.h"
#include "vault/sync/maintenance.h"

namespace zolvet::vault {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kLog = "zolvet::vault_sync";
constexpr std::string_view kEnrolledAtKey = "enrolled_at";
constexpr std::string_view kOffline = "offline";

// The meta row of the device's scope, after the checks enrolment repeats.
VaultMetaRow enrollable_row(sync::Connection& conn) {
    std::string scope = vault_core::device_vault_scope_id(conn);
    std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
    // The order of the checks decides the error: a vault with neither a key block nor a matching
    // marker reports "vault_not_protected".
    if (!row) throw Error(std::string(kVaultLocked));
    if (!row->kdf) throw Error("vault_not_protected");
    if (!vault_core::is_migrated_from(conn, row->vault_id)) throw Error("vault_not_migrated");
    return std::move(*row);
}

// What is carried across the cloud request. The key is a clone, so the session need not be held
// meanwhile.
struct EnrolStart {
    std::uint64_t generation = 0;
    SecretBytes key;
    std::string vault_id;
};

}  // namespace

Json to_json(const VaultEnrollResult& result) {
    Json out = Json::object();
    out["scopeId"] = result.scope_id;
    out["vaultId"] = result.vault_id;
    out["adoptedRemoteVaultId"] = result.adopted_remote_vault_id;
    return out;
}

std::string read_enrollable_vault_id(sync::Connection& conn) { return enrollable_row(conn).vault_id; }

EnrolledScope enroll_vault_scope(sync::Connection& conn, std::string_view account_scope,
                                 std::span<const std::byte> data_key) {
    VaultMetaRow row = enrollable_row(conn);
    // Read before the scope key is overwritten below, which would hide the scope being left.
    const std::string current = vault_core::device_vault_scope_id(conn);
    EnrolledScope out;
    out.vault_id = row.vault_id;

    sync::Transaction tx(conn);
    // Enrolled under another account scope before: the rows come home to
    // vault:local first, so they all move below, and nothing of the other
    // account's cloud (its queue, cursor, sequence numbers, staged rows)
    // follows them into this one.
    bool cut = current != vault_core::kDefaultVaultScope && current != account_scope;
    // With "vault:a" stored and "vault:b" asked for, the cut runs; with "vault:local" or "vault:b"
    // stored it is skipped.
    if (cut) {
        forget_vault_cloud_copy(conn);
        sync::raise_vault_scope_generations();
        // No scope filter: every staged row goes, whichever scope it was staged for.
        conn.execute("DELETE FROM vault_incoming");
        out.left_scope = current;
    }
    vault_sync::move_vault_scope_rows(conn, vault_core::kDefaultVaultScope, account_scope);
    vault_core::vault_device_set(conn, vault_core::kDeviceScopeKey, account_scope);
    vault_core::vault_device_set(conn, kEnrolledAtKey, std::to_string(now_ms_clamped()));
    // Loaded again under the new scope, since the row read at the top predates the move. If none
    // is found, the throw leaves the transaction uncommitted and the move is undone.
    std::optional<VaultMetaRow> moved = load_vault_meta(conn, account_scope);
    if (!moved) throw Error(std::string(kVaultLocked));
    out.queued = republish_live_items(conn, account_scope, *moved, data_key);
    // Not counted in `queued`, which holds only what republishing the items returned.
    if (cut) queue_vault_meta_record(conn, account_scope, moved->vault_id, data_key, *moved);
    tx.commit();
    log::info(kLog, "vault-sync: enrolled into {}, {} records queued", account_scope, out.queued);
    return out;
}

std::optional<std::string> disenroll_vault_scope(sync::Connection& conn) {
    // Taken before the DELETE removes the stored scope, because both the move and the answer need
    // it.
    std::string scope = vault_core::device_vault_scope_id(conn);
    sync::Transaction tx(conn);
    vault_sync::move_vault_scope_rows(conn, scope, vault_core::kDefaultVaultScope);
    conn.execute("DELETE FROM vault_device WHERE key = ?1", vault_core::kDeviceScopeKey);
    vault_sync::clear_vault_last_synced_at(conn);
    tx.commit();
    if (scope == vault_core::kDefaultVaultScope) return std::nullopt;
    return scope;
}

awaitable<Json> enroll_vault_sync(lib::App& app, VaultState& state, std::string user_id) {
    if (trim_white_space(user_id).empty()) throw Error("invalid_input");
    const std::string account_scope = "vault:" + user_id;
    sync::SyncDb& db = sync::sync_db_of(app);

    auto starting = [&]() -> EnrolStart {
        EnrolStart start;
        // The generation is read before the key, in a separate hold. If the session changes in
        // between, say from 4 to 5, the older 4 is kept and the later check notices; the other way
        // round, an old key could be paired with 5 and pass.
        start.generation = with_vault_state(state, [](VaultSession& s) { return s.generation; });
        start.key = with_vault_state(state, [](VaultSession& s) {
            if (!s.data_key) throw Error(std::string(kVaultLocked));
            return s.data_key->clone();
        });
        start.vault_id =
            sync::with_sync_conn(db, [](sync::Connection& conn) { return read_enrollable_vault_id(conn); });
        return start;
    };
    awaitable<EnrolStart> checking = app.runtime().blocking(kVaultOperation, starting);
    EnrolStart start = co_await std::move(checking);

    // Signed out or no answer: either way the caller can only try again later.
    awaitable<std::optional<Json>> fetching = fetch_vault_meta(app);
    std::optional<Json> reply = co_await std::move(fetching);
    if (!reply) throw Error(std::string(kOffline));
    // Comes before the second job, so a refusal leaves the rows where they are.
    check_cloud_meta_before_enrol(*reply, start.vault_id);

    auto enrolling = [&]() -> EnrolledScope {
        // A generation that moved on during the request means the cloned key belongs to an earlier
        // session, so this comes before the database is touched.
        with_vault_state(state, [&](VaultSession& s) { check_vault_generation(s, start.generation); });
        return sync::with_sync_conn(
            db, [&](sync::Connection& conn) { return enroll_vault_scope(conn, account_scope, start.key.view()); });
    };
    awaitable<EnrolledScope> writing = app.runtime().blocking(kVaultOperation, enrolling);
    EnrolledScope enrolled = co_await std::move(writing);
    // Both task calls wait for the job's result, so they act on committed rows; a throw above
    // skips them.
    if (enrolled.left_scope) sync::stop_scope_task(app, *enrolled.left_scope);
    sync::notify_scope_task(app, account_scope);
    co_return to_json(VaultEnrollResult{account_scope, enrolled.vault_id, false});
}

void disenroll_vault_sync(lib::App& app, sync::SyncDb& db) {
    // Yields a scope only if the vault was in an account scope; otherwise no task is stopped.
    std::optional<std::string> left =
        sync::with_sync_conn(db, [](sync::Connection& conn) { return disenroll_vault_scope(conn); });
    // Left running, the account scope's task would pull the cloud vault back
    // into the vault that now lives under vault:local.
    if (left) sync::stop_scope_task(app, *left);
}

}  // namespace zolvet::vault
