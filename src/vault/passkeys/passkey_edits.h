// The user's changes to one login's passkeys: delete one (leaving a
// tombstone), rename one, import an exported list. Each edit loads the
// login's merged view, changes it and saves it through save_item_passkeys;
// each runner does that inside the account-database accessor and refreshes
// the vault snapshot after a success; each task body takes the VaultState
// lock around its runner and tells the interface once both locks are
// released. No edit touches the vault's last-activity time.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/db/sync_db.h"
#include "vault/passkeys/passkey_import.h"
#include "vault/session/vault_state.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault {

inline constexpr std::string_view kPasskeyNotFound = "not_found";

// The edits, under the caller's locks. `now_ms` is the clock reading (0 before 1970).
void delete_item_passkey(const VaultSession& session, sync::Connection& conn, std::string_view item_id,
                         std::string_view credential_id, std::int64_t now_ms);
void rename_item_passkey(const VaultSession& session, sync::Connection& conn, std::string_view item_id,
                         std::string_view credential_id, std::string_view name, std::int64_t now_ms);
PasskeyImportReport import_passkeys_into_item(const VaultSession& session, sync::Connection& conn,
                                              std::string_view item_id, const std::vector<Json>& credentials,
                                              const RandomSource& random, std::int64_t now_ms);

// Appends {credentialId, deletedAt} unless a tombstone of the id is there.
// Throws "stored item data is not an object", "stored passkeysDeleted is not an array".
void add_passkey_tombstone(Json& data, std::string_view credential_id, std::string_view deleted_at);

// The runners: the edit on the database, then the snapshot refresh.
void with_sync_db_passkey_delete(const VaultSession& session, sync::SyncDb& db, std::string_view item_id,
                                 std::string_view credential_id);
void with_sync_db_passkey_rename(const VaultSession& session, sync::SyncDb& db, std::string_view item_id,
                                 std::string_view credential_id, std::string_view name);
PasskeyImportReport with_sync_db_passkey_import(const VaultSession& session, sync::SyncDb& db,
                                                std::string_view item_id, const std::vector<Json>& credentials);

// Name of a rename: trimmed of White_Space, 1 to 64 scalar values; throws
// "name must be 1-64 characters".
std::string checked_passkey_name(std::string_view name);

// The blocking bodies of the commands; "vault:changed" {id, op: "put"} after
// a success (an import only when it added a passkey).
void passkey_delete_task(lib::App& app, VaultState& state, sync::SyncDb& db, std::string_view item_id,
                         std::string_view credential_id);
void passkey_rename_task(lib::App& app, VaultState& state, sync::SyncDb& db, std::string_view item_id,
                         std::string_view credential_id, std::string_view name);
PasskeyImportReport passkey_import_task(lib::App& app, VaultState& state, sync::SyncDb& db, std::string_view item_id,
                                        const std::vector<Json>& credentials);

}  // namespace zolvet::vault
