/*
 * Takes over a data key that arrived as a staged key block, and turns a synced vault back into a
 * purely local one. Adoption goes from the session's current key through the opened block to a new
 * key, which is installed as the last step, so a throw on the way leaves the session with the key
 * it had. The snapshot step and the cut from the cloud work on a connection alone and leave the
 * session untouched.
 */
#include "vault/master/rekey_adopt.h"

#include <optional>

#include "core/error.h"
#include "sync/db/scope_generation.h"
#include "vault/cloud/unlock_hook.h"
#include "vault/cloud/vault_records.h"
#include "vault/crypto/device_scope.h"
#include "vault/items/snapshot.h"
#include "vault/master/adopt_keyblock.h"
#include "vault/master/rekey_grace.h"
#include "vault/master/rekey_guards.h"

namespace zolvet::vault {

void adopt_rekey_with_secret(VaultState& state, sync::SyncDb& db, std::string_view secret) {
    with_vault_state(state, [&](VaultSession& session) {
        if (!session.data_key) throw Error(std::string(kVaultLocked));
        SecretBytes current = session.data_key->clone();
        // Derived before the database is taken: a block at the highest
        // costs must not hold every other account-database user that long.
        std::optional<StagedBlockOpening> opening = open_staged_keyblock(db, secret);
        std::optional<SecretBytes> adopted = sync::with_sync_conn(db, [&](sync::Connection& conn) {
            std::string scope = vault_core::device_vault_scope_id(conn);
            return adopt_remote_keyblock(conn, scope, secret, current.view(), std::move(opening));
        });
        if (!adopted) throw Error("bad_passphrase");
        install_data_key(session, std::move(*adopted));
    });
}

void finish_rekey_snapshots(sync::Connection& conn, std::string_view scope) noexcept {
    // Goes first, because it copies the snapshot file as it stands and the refreshes below replace
    // that file.
    write_pre_rekey_snapshot(conn);
    refresh_vault_snapshot_logged(conn, scope);
    refresh_vault_snapshot_logged(conn, scope);
}

void forget_vault_cloud_copy(sync::Connection& conn) {
    sync::JoinedTransaction tx(conn);
    std::string scope = vault_core::device_vault_scope_id(conn);
    sync::raise_scope_generation(scope);
    conn.execute("DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2", scope, kVaultRecordsEntity);
    conn.execute("UPDATE vault_items SET server_seq = NULL WHERE workspace_id = ?1", scope);
    conn.execute("UPDATE vault_meta SET server_seq = NULL WHERE workspace_id = ?1", scope);
    conn.execute("DELETE FROM sync_state WHERE workspace_id = ?1", scope);
    // The statements above find their rows by the old scope id, so the move has to follow them. A
    // vault already in the default scope has no rows to move.
    if (scope != vault_core::kDefaultVaultScope) {
        vault_sync::move_vault_scope_rows(conn, scope, vault_core::kDefaultVaultScope);
        conn.execute("DELETE FROM vault_device WHERE key = ?1", vault_core::kDeviceScopeKey);
    }
    vault_sync::clear_vault_last_synced_at(conn);
    tx.commit();
}

}  // namespace zolvet::vault
