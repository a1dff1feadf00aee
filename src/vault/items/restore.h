// Putting the vault back from vault.snapshot.json: the caller proves with a
// secret that it can open the snapshot's key block, the scope's current
// rows are kept in vault.snapshot.json.broken-<ms>, the rows are replaced,
// the scope's sync bookkeeping is forgotten and the session is locked.
// Runs on the blocking pool under the VaultState lock; the database lock is
// taken twice inside it (checks, then the replacement).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/json.h"
#include "sync/db/sync_db.h"
#include "vault/items/item_rows.h"
#include "vault/session/vault_state.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault {

inline constexpr std::string_view kMasterChangedEvent = "vault:master-changed";

// Throws, in order: the database-lock texts, "vault_update_required",
// "vault_no_backup", "vault snapshot unreadable: ...", "vault snapshot
// corrupt: ..." (also for a snapshot of another scope than this device's),
// the key block's codes, "vault_key_missing", "passphrase_required",
// "bad_passphrase" and the other codes of opening the key, then the database
// steps' texts. On success the session is locked.
void restore_vault_from_snapshot(lib::App& app, sync::SyncDb& db, VaultSession& session, std::string_view secret);

// The database half: keep, replace, forget the sync bookkeeping.
void replace_vault_rows_from_snapshot(sync::SyncDb& db, const VaultSnapshot& snapshot,
                                      const std::filesystem::path& snapshot_path);

// The command's blocking work: restore, "vault:master-changed" {"op":
// "restore"}, then the VaultStatus.
Json vault_restore_backup_body(lib::App& app, VaultState& state, sync::SyncDb& db, std::string_view secret);

}  // namespace zolvet::vault
