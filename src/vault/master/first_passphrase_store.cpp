/*
 * Builds one meta row and uses it twice inside one transaction, for the insert and for the queued
 * record, so that what is sealed for sync describes the row that was stored. The queueing comes
 * after the insert and before the commit.
 */
#include "vault/master/first_passphrase_store.h"

#include "vault/crypto/device_scope.h"
#include "vault/session/meta.h"
#include "vault/session/meta_record.h"
#include "vault/session/scope_key.h"

namespace zolvet::vault {

void first_passphrase_store_step(sync::SyncDb& db, std::string_view scope, const PreparedChange& change) {
    sync::with_sync_conn(db, [&](sync::Connection& conn) {
        sync::Transaction tx(conn);
        load_vault_scope(conn, scope);
        std::optional<VaultMetaRow> existing = load_vault_meta(conn, scope);
        VaultMetaRow row;
        row.workspace_id = std::string(scope);
        row.vault_id = change.vault_id;
        row.version = kMetaVersion;
        row.kdf = to_compact(vault_core::serialize_vault_kdf(change.kdf));
        row.sync_default = "on";
        // An existing row keeps its bridge switch, token hash and passkey switch. Without one the
        // bridge starts off, with no token hash, and passkeys start on. The other settings get
        // fixed starting values either way.
        row.bridge_enabled = existing ? existing->bridge_enabled : false;
        row.bridge_token_hash = existing ? existing->bridge_token_hash : std::nullopt;
        row.passkeys_enabled = existing ? existing->passkeys_enabled : true;
        row.passkey_approval = "app";
        row.settings_extra = "{}";
        row.updated_at = now_ms_clamped();
        row.rev = 0;
        row.version_ctr = 1;
        row.server_seq = std::nullopt;
        insert_vault_meta(conn, row);
        vault_core::record_migrated_from(conn, change.vault_id);
        queue_vault_meta_record(conn, scope, change.vault_id, change.key.view(), row);
        tx.commit();
    });
}

}  // namespace zolvet::vault
