// VaultStatus: the small summary of the vault that the unlock and status
// commands answer. Built under the session lock; takes the account-database
// lock itself (build_vault_status) or runs inside it (compute_vault_status).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "sync/db/sync_db.h"
#include "vault/session/vault_state.h"

namespace zolvet::vault {

struct VaultStatus {
    bool initialized = false;  // the scope has a meta row
    bool unlocked = false;
    std::uint32_t item_count = 0;  // live items other than passkeys
    bool is_protected = false;     // a key block is stored (also a damaged one)
};

// {initialized, unlocked, itemCount, protected}
Json to_json(const VaultStatus& status);

// Never fails: an unreadable meta row counts as none, a failed count as 0, a
// key block that does not load as protected.
VaultStatus compute_vault_status(const VaultSession& session, sync::Connection& conn, std::string_view scope);

// The status of this device's scope; fails only with the two database-lock errors.
VaultStatus build_vault_status(const VaultSession& session, sync::SyncDb& db);

}  // namespace zolvet::vault
