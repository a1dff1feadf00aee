/*
 * Reads the item rows of one scope, decrypts each payload and writes them all as one indented JSON
 * text. The rows gather in a WipedTree, so the decrypted strings are wiped whether the writing
 * succeeds or throws. Both the tree and the returned text hold the secrets in the clear.
 */
#include "vault/export/export_items.h"

#include "core/error.h"
#include "core/json.h"
#include "sync/db/sqlite.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/wire.h"
#include "vault/export/indented_json.h"

namespace zolvet::vault {
namespace {

// Wipes every string of the tree when the export ends, on every path: the
// decrypted payloads are the vault's secrets.
struct WipedTree {
    Json value;
    ~WipedTree() { wipe_json_strings(value); }
};

}  // namespace

WipedString read_items_for_export(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                                  std::span<const std::byte> data_key, std::int64_t now_unix_secs) {
    // The loop reads columns by position, 0 for id up to 5 for data, so a change to this list must
    // be matched there.
    sync::Statement st = conn.prepare(
        "SELECT id, item_type, name, favorite, nonce, data FROM vault_items "
        "WHERE workspace_id = ?1 AND deleted = 0 AND item_type != 'passkey' ORDER BY rowid");
    st.bind(1, scope);

    WipedTree document;
    document.value = Json::object();
    document.value["version"] = 1;
    document.value["exportedAt"] = vault_core::utc_from_unix_secs(now_unix_secs);
    // `items` refers into the document; add further top-level keys before this line, as a later
    // one may move the array.
    Json& items = document.value["items"] = Json::array();
    while (st.step()) {
        std::string name = st.column_text(2);
        if (name.starts_with("__")) continue;
        if (st.column_is_null(4) || st.column_is_null(5)) continue;
        std::string id = st.column_text(0);
        // The associated data ties a payload to its vault and item id, so data copied from another
        // row does not open.
        Json payload = vault_core::vault_decrypt(data_key, vault_core::item_aad(vault_id, id), st.column_text(4),
                                                 st.column_text(5));
        if (payload.is_object()) {
            for (std::string_view key : {"passkeys", "passkeysDeleted"}) {
                auto member = payload.find(key);
                if (member == payload.end()) continue;
                // Wiping must precede the erase: once detached, these strings are out of the reach
                // of WipedTree.
                wipe_json_strings(*member);  // the private keys of the passkeys
                payload.erase(member);
            }
        }
        Json item = Json::object();
        item["type"] = st.column_text(1);
        item["name"] = std::move(name);
        item["data"] = std::move(payload);
        item["favorite"] = st.column_int64(3) != 0;
        items.push_back(std::move(item));
    }
    try {
        return write_indented_json(document.value);
    } catch (const JsonWriteError& e) {
        throw Error(std::string("export serialize failed: ") + e.what());
    }
}

}  // namespace zolvet::vault
