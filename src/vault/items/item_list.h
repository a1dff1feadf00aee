// Listing and searching the live items of this device's vault scope: the
// envelopes of every row that is not deleted and not a passkey record, with
// a login's passkey rows added to its passkeyCount. Only plaintext columns
// are read, but the vault must be unlocked. Neither counts as activity.
// Bodies run on the blocking pool: VaultState lock, then the database lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "sync/db/sync_db.h"
#include "vault/session/vault_state.h"

namespace zolvet::vault {

// The listing core, inside the caller's database access; `query` already
// trimmed and lower-cased (none lists every item).
Json list_item_envelopes(sync::Connection& conn, std::optional<std::string_view> query);

// "vault state poisoned", "vault_locked", the database-lock texts.
Json vault_list_body(VaultState& state, sync::SyncDb& db);
Json vault_search_body(VaultState& state, sync::SyncDb& db, std::string_view query);

// The id of the first live item of the listing with this type and name,
// without reading the other items' envelopes; same failures as the listing.
std::optional<std::string> vault_first_item_id(VaultState& state, sync::SyncDb& db, std::string_view item_type,
                                               std::string_view name);

}  // namespace zolvet::vault
