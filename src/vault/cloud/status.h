// How this device's vault stands with the cloud sync, read in one hold of
// the account-database lock so the figures describe one moment. Reads only.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/json.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {
class SyncDb;
}

namespace zolvet::vault_sync {

// The VaultSyncStatus object, members always present and in their fixed
// order. `data_key` is the session's key when it holds one. Throws the
// database's text for the figures the status cannot do without; the re-key
// state, the push block and the last sync time read as null on failure.
Json read_vault_sync_status(sync::Connection& conn, std::optional<std::span<const std::byte>> data_key);

// The same under the account-database accessor.
Json read_vault_sync_status(sync::SyncDb& db, std::optional<std::span<const std::byte>> data_key);

// The migrate request's fixed answer: the move is part of enrolment.
Json vault_sync_migrate_report();

}  // namespace zolvet::vault_sync
