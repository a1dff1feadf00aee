/*
 * Rewrites the seal of a scope's live items so that the new data key opens them. A row is opened
 * with the first key that fits, sealed again with the same associated data, opened once more as
 * proof and only then written. A throw stops the loop partway with earlier rows already updated,
 * so the caller's transaction has to roll back. Adoption uses the same loop with a decision that
 * queues nothing.
 */
#include "vault/master/rekey_items.h"

#include <optional>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/wire.h"
#include "vault/items/item_rows.h"

namespace zolvet::vault {
namespace {
constexpr std::string_view kLog = "zolvet::vault_rekey";
}  // namespace

ReencryptCount reseal_scope_items(sync::Connection& conn, std::string_view scope,
                                  std::span<const std::span<const std::byte>> open_keys,
                                  std::span<const std::byte> new_key, const QueueDecision& queue) {
    // The ids are collected first and the statement is closed with its block, so no open query
    // walks the table while its rows are being updated.
    std::vector<std::string> ids;
    {
        sync::Statement st = conn.prepare(
            "SELECT id FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND data IS NOT NULL ORDER BY id");
        st.bind_all(scope);
        while (st.step()) ids.push_back(st.column_text(0));
    }
    ReencryptCount count;
    for (const std::string& id : ids) {
        std::optional<VaultItemRow> row = load_vault_item_row(conn, scope, id);
        if (!row || !row->nonce || !row->data) throw Error("vault_rekey_item_vanished:" + id);
        // Opening and sealing share this value, which ties the ciphertext to its vault and item:
        // data copied into another row would not open there.
        std::string aad = vault_core::aad_join(row->vault_id, row->id);
        std::optional<Json> value;
        for (std::span<const std::byte> key : open_keys) {
            try {
                value = vault_core::vault_decrypt(key, aad, *row->nonce, *row->data);
                break;
            } catch (const Error&) {
                // this key does not open the item; the next one may
            }
        }
        if (!value) {
            log::error(kLog, "vault: item {} does not open under the vault's key; re-key aborted, nothing changed", id);
            throw Error("vault_rekey_item_unreadable:" + id);
        }
        vault_core::SealedEnvelope sealed = vault_core::seal_vault_json(new_key, aad, *value);
        bool same = false;
        // A failed proof, whether by an exception or by a different value, ends in the same error
        // before the row is written.
        try {
            same = json_equal(vault_core::vault_decrypt(new_key, aad, sealed.nonce, sealed.ciphertext), *value);
        } catch (const Error&) {
            same = false;
        }
        if (!same) throw Error("vault_kdf_corrupt");
        row->nonce = std::move(sealed.nonce);
        row->data = std::move(sealed.ciphertext);
        // Asked after nonce and data are replaced, so the decision sees the row in its new form.
        bool queued = queue(*row);
        if (queued) {
            upsert_vault_item_row(conn, *row, new_key);
        } else {
            // Only the seal changes: the rest of the row (and its index) stays as written.
            conn.execute("UPDATE vault_items SET nonce = ?1, data = ?2 WHERE id = ?3 AND workspace_id = ?4",
                         *row->nonce, *row->data, row->id, scope);
        }
        ++count.items;
        if (queued) ++count.queued;
    }
    return count;
}

std::uint64_t reencrypt_items_for_rekey(sync::Connection& conn, std::string_view scope,
                                        const std::vector<PreviousKey>& previous, std::span<const std::byte> new_key) {
    std::vector<std::span<const std::byte>> keys;
    // Views into the caller's list, which therefore has to stay alive and unchanged during the
    // call.
    for (const PreviousKey& entry : previous) keys.push_back(entry.key.view());
    return reseal_scope_items(conn, scope, keys, new_key, [](const VaultItemRow&) { return false; }).items;
}

}  // namespace zolvet::vault
