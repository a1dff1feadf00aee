/*
 * Holds never-uploaded vault items back from sync and later releases them, keeping each row's sync
 * mode, the outbox and the scope's kept list in step. The command bodies take the vault state,
 * then the database connection, run the matching worker, refresh the snapshot and carry the ids
 * out, so that events start only after both are released. The kept list can go stale while the
 * rows decide, which is why it is pruned before it is counted or released. Separately, the last
 * function reads the epoch and creation time from a stored key block and answers blanks for one it
 * cannot parse.
 */
#include "vault/items/kept_items.h"

#include <algorithm>
#include <charconv>

#include "core/error.h"
#include "lib/app.h"
#include "sync/db/push_in_flight.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "vault/cloud/kick.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/vault_rows.h"
#include "vault/items/change_notify.h"
#include "vault/items/item_rows.h"
#include "vault/items/kept_marker.h"
#include "vault/items/snapshot.h"
#include "vault/passkeys/passkey_rows.h"
#include "vault/session/meta.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kVaultRecords = "vault_records";

void notify_sync_changes(lib::App& app, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) notify_vault_changed(app, id, "sync");
}

// The item's upload, or that of one of its passkeys' records (each a record
// of its own, maybe in another batch), is on its way.
bool upload_on_its_way(sync::Connection& conn, std::string_view scope, const std::string& id) {
    if (sync::push_in_flight(scope, kVaultRecords, id)) return true;
    // Passkey rows are tied to their login by the loginId in their index JSON. Deleted ones are
    // not filtered out, so a never-acknowledged tombstone whose record is in flight also holds the
    // login back.
    sync::Statement st = conn.prepare(
        "SELECT id FROM vault_items WHERE workspace_id = ?1 AND item_type = 'passkey' AND server_seq IS NULL "
        "AND json_extract(idx, '$.loginId') = ?2");
    st.bind_all(scope, id);
    while (st.step()) {
        if (sync::push_in_flight(scope, kVaultRecords, st.get<std::string>(0))) return true;
    }
    return false;
}

Json ids_json(const std::vector<std::string>& ids) {
    Json out = Json::array();
    for (const std::string& id : ids) out.push_back(id);
    return out;
}

}  // namespace

std::vector<std::string> keep_items_local(sync::Connection& conn, std::string_view scope,
                                          const std::vector<std::string>& ids) {
    std::vector<std::string> kept;
    // Mode, outbox and kept list have to change together: an item switched to "off" but missing
    // from the list would not be found again by upload_kept_items, which works from the list
    // alone.
    sync::Transaction tx(conn);
    for (const std::string& id : ids) {
        // An upload on its way is not called back by dropping its queue
        // entry: its acknowledgement would leave a cloud copy this device,
        // with sync off, never updates. Such an item is not kept, nor is a
        // login one of whose passkeys is on its way.
        if (upload_on_its_way(conn, scope, id)) continue;
        // The WHERE clause is the eligibility test and the change count its answer. A row that is
        // already "off" still matches, so keeping an item again succeeds and reports it again.
        std::int64_t changed = conn.execute(
            "UPDATE vault_items SET sync_mode = 'off' "
            "WHERE workspace_id = ?1 AND id = ?2 AND deleted = 0 AND server_seq IS NULL",
            scope, id);
        if (changed == 0) continue;
        conn.execute(
            "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3 AND op = 'upsert'",
            scope, kVaultRecords, id);
        // Passkeys have outbox entries of their own, which would otherwise upload them while their
        // login stays here. Passkeys that already have a server_seq are left out, so their pending
        // changes to the cloud copy remain queued.
        conn.execute(
            "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND op = 'upsert' AND entity_id IN "
            "(SELECT id FROM vault_items WHERE workspace_id = ?1 AND item_type = 'passkey' AND server_seq IS NULL "
            "AND json_extract(idx, '$.loginId') = ?3)",
            scope, kVaultRecords, id);
        conn.execute(
            "UPDATE vault_items SET sync_mode = 'off' "
            "WHERE workspace_id = ?1 AND item_type = 'passkey' AND deleted = 0 AND server_seq IS NULL "
            "AND json_extract(idx, '$.loginId') = ?2",
            scope, id);
        kept.push_back(id);
    }
    // Merges into the stored list, so ids kept by earlier calls survive. Stored [a, b] with kept
    // [b, c, c] becomes [a, b, c], while the caller still gets [b, c, c].
    std::vector<std::string> list = kept_marker_get(conn, scope);
    for (const std::string& id : kept) {
        if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    }
    kept_marker_set(conn, scope, list);
    tx.commit();
    return kept;
}

std::vector<std::string> prune_kept_list(sync::Connection& conn, std::string_view scope) {
    std::vector<std::string> stored = kept_marker_get(conn, scope);
    std::vector<std::string> pruned;
    for (const std::string& id : stored) {
        // EXISTS yields 0 or 1 even when no row matches, so an unknown id gives a plain "no"
        // instead of an empty result.
        bool still_kept = conn.query_one<std::int64_t>(
                              "SELECT EXISTS(SELECT 1 FROM vault_items WHERE workspace_id = ?1 AND id = ?2 "
                              "AND deleted = 0 AND sync_mode = 'off' AND server_seq IS NULL)",
                              scope, id) != 0;
        if (still_kept) pruned.push_back(id);
    }
    // Pruning can only remove ids, so comparing sizes is enough to see a change: [a, b, c] with b
    // deleted is rewritten as [a, c], and an unchanged list costs no write.
    if (pruned.size() < stored.size()) kept_marker_set(conn, scope, pruned);
    return pruned;
}

std::vector<std::string> upload_kept_items(sync::Connection& conn, std::string_view scope,
                                           std::span<const std::byte> data_key) {
    // Runs before the transaction below opens, so dropping stale ids stands even when the meta row
    // is missing or the release rolls back.
    std::vector<std::string> kept = prune_kept_list(conn, scope);
    std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
    if (!meta) throw Error("vault_not_migrated");
    std::optional<std::span<const std::byte>> key;
    // The key decides whether the rows written below are also queued. Without it they still become
    // "inherit", but no upload is prepared for them.
    if (meta->sync_default == "on" && meta->kdf) key = data_key;

    std::vector<std::string> released;
    sync::Transaction tx(conn);
    for (const std::string& id : kept) {
        std::optional<VaultItemRow> row = load_vault_item_row(conn, scope, id);
        // A row that is gone is left out of the result and so gets no event; its id disappears
        // with the list.
        if (!row) continue;
        row->sync_mode = "inherit";
        upsert_vault_item_row(conn, *row, key);
        released.push_back(id);
    }
    // Emptied inside the transaction, so a failure further down brings the list back along with
    // the old modes.
    kept_marker_set(conn, scope, {});
    // The logins' passkey rows move in the same transaction: a failure leaves
    // the items kept as well, never released with their passkeys held back.
    for (const std::string& id : released) {
        apply_passkey_sync_mode(conn, scope, meta->vault_id, data_key, id, "inherit");
    }
    tx.commit();
    return released;
}

Json vault_keep_on_device_body(lib::App& app, VaultState& state, sync::SyncDb& db,
                               const std::vector<std::string>& ids) {
    std::vector<std::string> kept = with_vault_state(state, [&](VaultSession& session) {
        // Tested while the vault state is held, and the state stays held through the write, so the
        // vault cannot be locked in between.
        if (!session.unlocked()) throw Error(std::string(kVaultLocked));
        return sync::with_sync_conn(db, [&](sync::Connection& conn) {
            std::string scope = vault_core::device_vault_scope_id(conn);
            std::vector<std::string> out = keep_items_local(conn, scope, ids);
            // The worker has already committed here, so the snapshot is taken from the final rows,
            // before another user of the connection can change them.
            refresh_vault_snapshot_logged(conn, scope);
            return out;
        });
    });
    notify_sync_changes(app, kept);
    return ids_json(kept);
}

Json vault_upload_kept_body(lib::App& app, VaultState& state, sync::SyncDb& db) {
    std::vector<std::string> released = with_vault_state(state, [&](VaultSession& session) {
        if (!session.unlocked()) throw Error(std::string(kVaultLocked));
        // This copy lives until the outer callback returns, which keeps the view passed to the
        // worker valid for the whole database step.
        SecretBytes key = session.data_key->clone();
        return sync::with_sync_conn(db, [&](sync::Connection& conn) {
            std::string scope = vault_core::device_vault_scope_id(conn);
            std::vector<std::string> out = upload_kept_items(conn, scope, key.view());
            refresh_vault_snapshot_logged(conn, scope);
            return out;
        });
    });
    notify_sync_changes(app, released);
    if (!released.empty()) vault_sync::kick_vault_sync(app);
    return ids_json(released);
}

// Works on a locked vault, since pruning reads only plain columns. Asking for the count may
// shorten the stored list.
Json vault_cap_kept_count_body(sync::SyncDb& db) {
    return sync::with_sync_conn(db, [](sync::Connection& conn) {
        return Json(prune_kept_list(conn, vault_core::device_vault_scope_id(conn)).size());
    });
}

KeyEpochSummary vault_key_epoch_summary(const std::optional<VaultMetaRow>& row) {
    if (!row || !row->kdf) return {};
    std::optional<Json> parsed = try_parse_strict(*row->kdf);
    if (!parsed) return {};
    std::optional<vault_core::VaultKdf> block;
    // A refused block arrives as an exception and an absent one as an empty optional; both end in
    // the same blank summary.
    try {
        block = vault_core::parse_vault_kdf(*parsed);
    } catch (const std::exception&) {
        return {};
    }
    if (!block) return {};
    KeyEpochSummary out;
    out.epoch = block->current_epoch();
    // The epoch stands without the date: a block with no "pass" wrap, or with a createdAt that is
    // not a string, answers the epoch alone.
    auto pass = block->wraps.find("pass");
    if (pass != block->wraps.end() && pass->is_object()) {
        auto created = pass->find("createdAt");
        if (created != pass->end() && created->is_string()) out.created_at = created->get<std::string>();
    }
    return out;
}

}  // namespace zolvet::vault
