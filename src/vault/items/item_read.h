// Reading one stored item decrypted: for the interface (vault_get_item: the
// envelope plus its data, a login's passkey rows merged in, passkey secrets
// removed) and for other parts of the core that need an item's secret (AI
// keys, FTP/SFTP, git: the type and the item's own data). Items that are
// missing, deleted, passkey rows or without payload answer "item not found".
// The data key is copied for the read and wiped before the VaultState lock
// is released.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "sync/db/sync_db.h"
#include "vault/session/rows.h"
#include "vault/session/vault_state.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault {

inline constexpr std::string_view kItemNotFound = "item not found";
inline constexpr std::string_view kBrowserItemName = "__browser__";

// A live login ("password") with its opened data; any other row: "item not found".
std::pair<VaultItemRow, Json> open_item_row(sync::Connection& conn, std::string_view scope,
                                            std::string_view vault_id, std::span<const std::byte> key,
                                            std::string_view item_id);

// The envelope with "data" appended; also hides "__browser__" and passkey rows.
Json read_item_plain(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                     std::span<const std::byte> key, std::string_view item_id);

// The blocking body of vault_get_item: notes activity (also when locked).
Json vault_get_item_task(VaultState& state, sync::SyncDb& db, std::string_view item_id);

struct ItemForUse {
    std::string item_type;
    Json data;  // the item's own data, passkey secrets removed
};

// For the core's own consumers; not activity, writes nothing.
ItemForUse open_vault_item_for_use(sync::SyncDb& db, VaultState& state, std::string_view item_id);
ItemForUse open_vault_item_for_use(lib::App& app, VaultState& state, std::string_view item_id);

}  // namespace zolvet::vault
