/*
 * Turns one item into a tombstone and brings its passkey rows along. vault_delete_item_body checks
 * that the vault is unlocked and lends the data key; delete_item_in_scope then looks up the row,
 * decides about queueing and writes within one savepoint.
 */
#include "vault/items/item_delete.h"

#include <optional>
#include <string>

#include "core/error.h"
#include "vault/crypto/device_scope.h"
#include "vault/items/item_read.h"
#include "vault/items/item_rows.h"
#include "vault/items/savepoint.h"
#include "vault/items/snapshot.h"
#include "vault/items/sync_mode.h"
#include "vault/passkeys/passkey_rows.h"
#include "vault/session/meta.h"

namespace zolvet::vault {

void delete_item_in_scope(sync::SyncDb& db, std::string_view item_id, std::span<const std::byte> key) {
    sync::with_sync_conn(db, [&](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        std::optional<VaultItemRow> row = load_vault_item_row(conn, scope, item_id);
        if (!row) throw Error(std::string(kItemNotFound));
        // Tested before the type, so deleting an already deleted passkey row succeeds, while a
        // live one is reported as not found.
        if (row->deleted) return;
        if (row->item_type == "passkey") throw Error(std::string(kItemNotFound));
        std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
        if (!meta) throw Error(std::string(kVaultLocked));
        // Queueing needs both sync switched on for the item and a meta row that carries a kdf;
        // otherwise the deletion stays local.
        bool queue = sync_is_on(row->sync_mode, meta->sync_default) && meta->kdf.has_value();

        Savepoint tx(conn);
        tombstone_item_row(conn, scope, item_id, now_ms_clamped(),
                           queue ? std::optional<std::span<const std::byte>>(key) : std::nullopt);
        passkey_rows_sync_mode(conn, scope, item_id, queue, key);
        tx.commit();
        // Runs after the commit, so a deletion that fails midway leaves the snapshot as it was.
        refresh_vault_snapshot_logged(conn, scope);
    });
}

void vault_delete_item_body(VaultState& state, sync::SyncDb& db, std::string_view item_id) {
    with_vault_state(state, [&](VaultSession& session) {
        session.note_activity();
        if (!session.unlocked()) throw Error(std::string(kVaultLocked));
        // The key is only a view into the session, so it must be used while the state lock is
        // held.
        delete_item_in_scope(db, item_id, session.data_key->view());
    });
}

}  // namespace zolvet::vault
