// Deleting an item of this device's vault scope: the row becomes a
// tombstone, a login's passkey rows with it, in one transaction; each
// deletion is queued for sync as the row's mode and the scope decide. The
// blocking body takes the VaultState lock, then the database lock.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "sync/db/sync_db.h"
#include "vault/session/vault_state.h"

namespace zolvet::vault {

// The database part; a row already deleted is a success that writes nothing.
// A queued deletion is sealed under `key`, the data key. Throws "item not
// found" (missing, or a passkey row), "vault_locked" (no meta row), the
// database and queueing texts.
void delete_item_in_scope(sync::SyncDb& db, std::string_view item_id, std::span<const std::byte> key);

// Notes activity, requires the key, runs delete_item_in_scope. The caller notifies.
void vault_delete_item_body(VaultState& state, sync::SyncDb& db, std::string_view item_id);

}  // namespace zolvet::vault
