/*
 * Loads a login's passkeys as one merged list and answers summaries of it. The rows are found
 * through the plaintext index, opened, and merged with the login's inline entries. When the login
 * cannot be loaded, a passkey row with the same id is presented as if it were a login. The listing
 * takes the vault state first and the connection inside it, then wipes the decrypted data once the
 * summaries are made.
 */
#include "vault/passkeys/passkey_store.h"

#include <optional>

#include "core/error.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/vault_rows.h"
#include "vault/items/item_index.h"
#include "vault/items/item_read.h"
#include "vault/passkeys/passkey_rows.h"
#include "vault/session/meta.h"

namespace zolvet::vault {

std::vector<OpenedPasskeyRow> load_login_passkey_rows(sync::Connection& conn, std::string_view scope,
                                                      std::string_view vault_id, std::span<const std::byte> key,
                                                      std::string_view login_id) {
    std::vector<VaultItemRow> rows;
    {
        // The column order must match read_item_row, which reads by position. The `id` test finds
        // a row standing in for a login, the loginId test the rows of a real login. Ordering by id
        // keeps the first row the same from load to load, and the save takes the login id and sync
        // mode from it.
        sync::Statement st = conn.prepare(
            "SELECT id, workspace_id, vault_id, item_type, name, idx, favorite, sync_mode, created_at, nonce, data, "
            "updated_at, version, deleted, server_seq\n"
            "FROM vault_items WHERE workspace_id = ?1 AND item_type = 'passkey' AND deleted = 0\n"
            "  AND (id = ?2 OR json_extract(idx, '$.loginId') = ?2) ORDER BY id");
        st.bind_all(scope, login_id);
        while (st.step()) rows.push_back(read_item_row(st));
    }
    return open_passkey_rows(std::move(rows), vault_id, key);
}

LoadedItem load_item_passkeys(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                              std::span<const std::byte> key, std::string_view item_id) {
    std::vector<OpenedPasskeyRow> rows = load_login_passkey_rows(conn, scope, vault_id, key, item_id);
    // Keeps the login's own error, so that if no row can stand in the caller sees why the login
    // failed, not why the fallback did.
    std::exception_ptr refusal;
    try {
        auto [row, data] = open_item_row(conn, scope, vault_id, key, item_id);
        std::vector<OpenedPasskeyRow> own = parse_passkeys_array(rows, item_id);
        Json merged = passkey_payload_for_item(item_id, data, own);
        wipe_json_strings(data);
        return LoadedItem{std::move(row), std::move(merged), std::move(own)};
    } catch (const Error&) {
        refusal = std::current_exception();
    }
    for (OpenedPasskeyRow& opened : rows) {
        if (opened.first.id != item_id) continue;
        // The loginId is left out of the shown entry but stays in own_rows, where the save reads
        // it to put it back.
        Json record = opened.second;
        record.erase("loginId");
        Json data = Json::object();
        data["passkeys"] = Json::array({std::move(record)});
        // The row is copied before `opened` is moved into `own`. The other way round it would be
        // read after the move.
        VaultItemRow row = opened.first;
        std::vector<OpenedPasskeyRow> own;
        own.push_back(std::move(opened));
        return LoadedItem{std::move(row), std::move(data), std::move(own)};
    }
    std::rethrow_exception(refusal);
}

Json list_item_passkeys(VaultState& state, sync::SyncDb& db, std::string_view item_id) {
    return with_vault_state(state, [&](VaultSession& session) {
        if (!session.unlocked()) throw Error(std::string(kVaultLocked));
        // Works on a clone, so the key used for opening rows is separate from the session's copy.
        SecretBytes key = session.data_key->clone();
        return sync::with_sync_conn(db, [&](sync::Connection& conn) {
            std::string scope = vault_core::device_vault_scope_id(conn);
            std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
            if (!meta) throw Error(std::string(kVaultLocked));
            LoadedItem loaded = load_item_passkeys(conn, scope, meta->vault_id, key.view(), item_id);
            // Stays an empty array when the merged data has no passkeys array.
            Json out = Json::array();
            auto passkeys = loaded.data.find("passkeys");
            if (passkeys != loaded.data.end() && passkeys->is_array()) {
                for (const Json& entry : *passkeys) out.push_back(passkey_summary_to_json(entry));
            }
            wipe_json_strings(loaded.data);
            for (auto& [row, record] : loaded.own_rows) wipe_json_strings(record);
            return out;
        });
    });
}

// On false, save_login keeps new passkeys inside the login, so a failed read means no new rows
// rather than a failed save.
bool get_vault_device_flag(sync::Connection& conn, std::string_view scope) {
    try {
        std::optional<std::string> value = vault_core::vault_device_get(conn, "passkey_records:" + std::string(scope));
        return value && *value == "1";
    } catch (const Error&) {
        return false;
    }
}

}  // namespace zolvet::vault
