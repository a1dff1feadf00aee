/*
 * Loads a stored row, refuses it with one shared error text when it may not be read, opens its
 * sealed body and shapes the answer. The entry points that take a VaultState lock it first,
 * require an unlocked session, clone the data key and then enter the database, where the scope and
 * vault id come from the device's meta row. The row functions expect those values ready, so they
 * can run inside a caller's own database access. open_item_row returns the body with its passkey
 * secrets still in it; the other reads strip them.
 */
#include "vault/items/item_read.h"

#include <optional>
#include <vector>

#include "core/error.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/wire.h"
#include "vault/items/item_index.h"
#include "vault/items/item_rows.h"
#include "vault/passkeys/passkey_rows.h"
#include "vault/session/meta.h"

namespace zolvet::vault {
namespace {

[[noreturn]] void not_found() { throw Error(std::string(kItemNotFound)); }

// Callers check nonce and data first, since both are dereferenced here untested. The associated
// data is built from the vault id and the row id, so the same pair used for sealing is needed to
// open the body.
Json open_payload(const VaultItemRow& row, std::string_view vault_id, std::span<const std::byte> key) {
    return vault_core::vault_decrypt(key, vault_core::item_aad(vault_id, row.id), *row.nonce, *row.data);
}

// The scope and its meta row's vault id; "vault_locked" without a meta row.
std::pair<std::string, std::string> scope_and_vault_id(sync::Connection& conn) {
    std::string scope = vault_core::device_vault_scope_id(conn);
    std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
    if (!meta) throw Error(std::string(kVaultLocked));
    return {std::move(scope), std::move(meta->vault_id)};
}

}  // namespace

std::pair<VaultItemRow, Json> open_item_row(sync::Connection& conn, std::string_view scope,
                                            std::string_view vault_id, std::span<const std::byte> key,
                                            std::string_view item_id) {
    std::optional<VaultItemRow> row = load_vault_item_row(conn, scope, item_id);
    if (!row || row->deleted || row->item_type != "password") not_found();
    if (!row->nonce || !row->data) not_found();
    Json data = open_payload(*row, vault_id, key);
    return {std::move(*row), std::move(data)};
}

Json read_item_plain(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                     std::span<const std::byte> key, std::string_view item_id) {
    std::optional<VaultItemRow> row = load_vault_item_row(conn, scope, item_id);
    if (!row || row->deleted) not_found();
    // Hidden rows give the same text as missing ones, so the caller cannot tell that such a row
    // exists.
    if (row->name == kBrowserItemName || row->item_type == "passkey") not_found();
    if (!row->nonce || !row->data) not_found();
    Json data = open_payload(*row, vault_id, key);
    if (row->item_type == "password") {
        // This stands outside the try below: a failure while loading or parsing the passkey rows
        // fails the whole read, while a failed merge does not.
        std::vector<OpenedPasskeyRow> own =
            parse_passkeys_array(load_passkey_rows(conn, scope, vault_id, key), row->id);
        try {
            Json merged = passkey_payload_for_item(row->id, data, own);
            // A login without passkeys is shown as stored, not with empty arrays added.
            for (std::string_view member : {std::string_view("passkeys"), std::string_view("passkeysDeleted")}) {
                // With no "passkeys" in the stored data, an empty array from the merge is dropped;
                // a stored "passkeys": [] stays. The test reads `data`, so the wipe has to wait
                // until the loop is done.
                auto it = merged.find(member);
                if (!data.contains(member) && it != merged.end() && it->is_array() && it->empty()) merged.erase(it);
            }
            wipe_json_strings(data);  // the merge copied it; the replaced copy leaves nothing behind
            data = std::move(merged);
        } catch (const Error&) {
            // A login whose records do not merge is shown with its own data.
        }
    }
    // Has to follow the merge, which can bring in secrets from the passkey rows.
    vault_core::strip_passkey_secrets(data);
    Json out = envelope_to_json(*row);
    out["data"] = std::move(data);
    return out;
}

Json vault_get_item_task(VaultState& state, sync::SyncDb& db, std::string_view item_id) {
    return with_vault_state(state, [&](VaultSession& session) {
        session.note_activity();
        if (!session.unlocked()) throw Error(std::string(kVaultLocked));
        SecretBytes key = session.data_key->clone();
        return sync::with_sync_conn(db, [&](sync::Connection& conn) {
            auto [scope, vault_id] = scope_and_vault_id(conn);
            return read_item_plain(conn, scope, vault_id, key.view(), item_id);
        });
    });
}

ItemForUse open_vault_item_for_use(lib::App& app, VaultState& state, std::string_view item_id) {
    return open_vault_item_for_use(sync::sync_db_of(app), state, item_id);
}

ItemForUse open_vault_item_for_use(sync::SyncDb& db, VaultState& state, std::string_view item_id) {
    return with_vault_state(state, [&](VaultSession& session) {
        if (!session.unlocked()) throw Error(std::string(kVaultLocked));
        SecretBytes key = session.data_key->clone();
        return sync::with_sync_conn(db, [&](sync::Connection& conn) {
            auto [scope, vault_id] = scope_and_vault_id(conn);
            std::optional<VaultItemRow> row = load_vault_item_row(conn, scope, item_id);
            // Unlike read_item_plain, this lets "__browser__" through, so the core can open that
            // item.
            if (!row || row->deleted || row->item_type == "passkey") not_found();
            if (!row->nonce || !row->data) not_found();
            Json data = open_payload(*row, vault_id, key.view());
            vault_core::strip_passkey_secrets(data);
            return ItemForUse{row->item_type, std::move(data)};
        });
    });
}

}  // namespace zolvet::vault
