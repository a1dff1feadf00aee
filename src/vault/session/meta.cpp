/*
 * Reads and writes the one vault_meta row that a scope, stored as workspace_id, may have.
 * commit_vault_meta ties the parts together: it loads the row and, if there is none, builds one
 * and passes it through insert_vault_meta inside a transaction. The other writers open no
 * transaction, so they join whatever the caller has open.
 */
#include "vault/session/meta.h"

#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/uuid.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/envelope.h"
#include "vault/crypto/json_detail.h"

namespace zolvet::vault {

std::int64_t now_ms_clamped() {
    std::int64_t now = now_ms();
    return now < 0 ? 0 : now;
}

std::optional<VaultMetaRow> load_vault_meta(sync::Connection& conn, std::string_view scope) {
    // read_meta_row takes the columns by position, so this list must keep the order of kMetaFields
    // in rows.cpp.
    sync::Statement st = conn.prepare(
        "SELECT workspace_id, vault_id, version, kdf, sync_default, bridge_enabled,\n"
        "bridge_token_hash, passkeys_enabled, passkey_approval, settings_extra,\n"
        "updated_at, rev, version_ctr, server_seq\n"
        "FROM vault_meta WHERE workspace_id = ?1");
    st.bind(1, scope);
    if (!st.step()) return std::nullopt;
    return read_meta_row(st);
}

void insert_vault_meta(sync::Connection& conn, const VaultMetaRow& row) {
    // The parse is a check alone: its result is dropped and the text is stored as it came. A row
    // without a key block skips it.
    if (row.kdf) {
        try {
            vault_core::parse_vault_json(*row.kdf);
        } catch (const std::exception& e) {
            throw Error(std::string("vault_meta.kdf is not valid JSON: ") + e.what());
        }
    }
    vault_core::check_json_object_column("settings_extra", row.settings_extra);
    // On conflict, rev and both counters are overwritten too, so a caller changing one column must
    // start from the loaded row or it puts old values back. A new column has to be added to the
    // column list, the placeholders, the SET list and the arguments.
    conn.execute(
        "INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, sync_default, bridge_enabled, "
        "bridge_token_hash, passkeys_enabled, passkey_approval, settings_extra, updated_at, rev, version_ctr, "
        "server_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
        "ON CONFLICT(workspace_id) DO UPDATE SET vault_id = excluded.vault_id, version = excluded.version, "
        "kdf = excluded.kdf, sync_default = excluded.sync_default, bridge_enabled = excluded.bridge_enabled, "
        "bridge_token_hash = excluded.bridge_token_hash, passkeys_enabled = excluded.passkeys_enabled, "
        "passkey_approval = excluded.passkey_approval, settings_extra = excluded.settings_extra, "
        "updated_at = excluded.updated_at, rev = excluded.rev, version_ctr = excluded.version_ctr, "
        "server_seq = excluded.server_seq",
        row.workspace_id, row.vault_id, row.version, row.kdf, row.sync_default, row.bridge_enabled,
        row.bridge_token_hash, row.passkeys_enabled, row.passkey_approval, row.settings_extra, row.updated_at,
        row.rev, row.version_ctr, row.server_seq);
}

void update_vault_meta_counters(sync::Connection& conn, std::string_view scope, std::optional<std::int64_t> version_ctr,
                                std::optional<std::int64_t> server_seq) {
    // With 5 and 40 stored, passing 7 and none leaves 7 and 40. Since none means keep, this call
    // cannot set a counter back to NULL. updated_at and rev stay as they are.
    conn.execute(
        "UPDATE vault_meta\n"
        "SET version_ctr = COALESCE(?1, version_ctr), server_seq = COALESCE(?2, server_seq)\n"
        "WHERE workspace_id = ?3",
        version_ctr, server_seq, scope);
}

VaultMetaRow commit_vault_meta(sync::Connection& conn, std::string_view scope) {
    // An existing row is returned untouched, before any transaction is opened.
    if (std::optional<VaultMetaRow> existing = load_vault_meta(conn, scope)) return std::move(*existing);
    VaultMetaRow row;
    row.workspace_id = std::string(scope);
    row.vault_id = new_uuid_v4();
    row.version = kMetaVersion;
    row.sync_default = "on";
    row.passkeys_enabled = true;
    row.passkey_approval = "app";
    row.settings_extra = "{}";
    row.updated_at = now_ms_clamped();
    row.rev = 0;
    row.version_ctr = 1;
    // The row and the migration markers share this transaction, so neither is committed without
    // the other.
    sync::Transaction tx(conn);
    insert_vault_meta(conn, row);
    vault_core::record_migrated_from(conn, row.vault_id);
    tx.commit();
    return row;
}

}  // namespace zolvet::vault
