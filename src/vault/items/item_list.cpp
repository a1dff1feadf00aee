#include "vault/items/item_list.h"

#include <string>
#include <vector>

#include "vault/crypto/device_scope.h"
#include "vault/items/item_index.h"
#include "vault/passkeys/passkey_rows.h"
#include "vault/session/rows.h"

namespace zolvet::vault {
namespace {

Json list_locked(VaultState& state, sync::SyncDb& db, std::optional<std::string_view> query) {
    return with_vault_state(state, [&](VaultSession& session) {
        if (!session.unlocked()) throw Error(std::string(kVaultLocked));
        return sync::with_sync_conn(db, [&](sync::Connection& conn) { return list_item_envelopes(conn, query); });
    });
}

// The live items of the listing; the lookup by name below filters the same
// rows so that it meets them in the same order.
constexpr std::string_view kLiveItems = " FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND item_type != 'passkey'";

}  // namespace

Json list_item_envelopes(sync::Connection& conn, std::optional<std::string_view> query) {
    std::string scope = vault_core::device_vault_scope_id(conn);
    sync::Statement st = conn.prepare(
        "SELECT id, workspace_id, vault_id, item_type, name, idx, favorite, sync_mode, created_at, nonce, data, "
        "updated_at, version, deleted, server_seq" + std::string(kLiveItems));
    st.bind(1, scope);
    PasskeyCounts counts = count_passkeys_by_login(conn, scope);
    std::vector<VaultItemRow> rows;
    while (st.step()) rows.push_back(read_item_row(st));

    Json out = Json::array();
    for (const VaultItemRow& row : rows) {
        Json envelope = envelope_to_json(row);
        if (query && !item_matches_query(row.name, envelope["index"], *query)) continue;
        add_passkey_count(envelope, counts);
        out.push_back(std::move(envelope));
    }
    return out;
}

Json vault_list_body(VaultState& state, sync::SyncDb& db) { return list_locked(state, db, std::nullopt); }

std::optional<std::string> vault_first_item_id(VaultState& state, sync::SyncDb& db, std::string_view item_type,
                                               std::string_view name) {
    return with_vault_state(state, [&](VaultSession& session) {
        if (!session.unlocked()) throw Error(std::string(kVaultLocked));
        if (item_type == "passkey") return std::optional<std::string>();  // never listed
        return sync::with_sync_conn(db, [&](sync::Connection& conn) -> std::optional<std::string> {
            // The listing walks the scope's live items in rowid order (both
            // scope indexes end in the rowid, as does the table itself), so
            // its first match is the lowest rowid among the matches: found
            // through the type index, without reading every item's row.
            sync::Statement st = conn.prepare(
                "SELECT id FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND item_type = ?2 AND name = ?3 "
                "ORDER BY rowid LIMIT 1");
            st.bind(1, vault_core::device_vault_scope_id(conn));
            st.bind(2, std::string(item_type));
            st.bind(3, std::string(name));
            if (st.step()) return st.column_text(0);
            return std::nullopt;
        });
    });
}

Json vault_search_body(VaultState& state, sync::SyncDb& db, std::string_view query) {
    std::string needle = fold_query(query);
    return list_locked(state, db, std::string_view(needle));
}

}  // namespace zolvet::vault
