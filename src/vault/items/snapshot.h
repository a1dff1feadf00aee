// The snapshot file beside the account database: vault.snapshot.json holds
// one vault scope's meta row and every item row exactly as stored (payloads
// sealed, the key block wrapped), rebuilt after every write to the vault's
// rows; vault.snapshot.json.bak keeps the previous file byte for byte; a
// restore keeps the rows it overwrites in vault.snapshot.json.broken-<ms>.
// Every file and temporary file is private to the user (0600).
//
// Writers run while the caller holds the account-database lock, so no two
// writes of these files overlap within the process; readers take no lock
// and see either the old or the new file (targets are only ever renamed over).
// Failures are thrown as Error with the texts given per function.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/db/sync_db.h"
#include "sync/db/sqlite.h"
#include "vault/items/item_rows.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault {

inline constexpr std::string_view kSnapshotFileName = "vault.snapshot.json";

// Compact JSON {"meta":{...},"items":[...]}, keys in column order; strings
// escape only '"', '\\' and characters below U+0020.
std::string serialize_vault_snapshot(const VaultSnapshot& snapshot);

// The strict reader: meta and items exactly once (or a two-element array),
// rows as objects (unknown keys skipped, duplicates refused, kdf /
// bridge_token_hash / nonce / data / server_seq optional) or arrays of
// exactly their values; nothing after the value. Throws Error with the
// parser's message (without the "vault snapshot corrupt: " prefix).
VaultSnapshot parse_vault_snapshot(std::string_view text);

// The folder of the connection's main database file joined with
// vault.snapshot.json. Throws "no on-disk database path for snapshot" or
// "database path has no parent directory".
std::filesystem::path vault_snapshot_path(sync::Connection& conn);

// Writes the scope's rows (nothing when it has no meta row), after copying
// the current file, unchecked, to the backup (that copy's outcome ignored).
void rebuild_vault_snapshot(sync::Connection& conn, std::string_view scope, const std::filesystem::path& path);

// What every vault write calls at its end: never throws, logs a warning
// "vault: snapshot path unavailable: ..." / "vault: snapshot refresh failed: ...".
void refresh_vault_snapshot_logged(sync::Connection& conn, std::string_view scope) noexcept;

// Writes through a private temporary beside the target, flushed, then
// renamed over it. Throws "snapshot path has no parent dir", "snapshot dir
// create failed: <e>", "snapshot write failed: <e>", "snapshot swap failed:
// <e>"; a failure removes its temporary.
void write_snapshot_atomic(const std::filesystem::path& target, std::string_view bytes);

// nullopt when the file does not exist. Throws "vault snapshot unreadable:
// <e>" or "vault snapshot corrupt: <parser message>".
std::optional<VaultSnapshot> load_backup_snapshot(const std::filesystem::path& path);

// Writes the rows beside `snapshot_path` as vault.snapshot.json.broken-<ms>.
void write_kept_snapshot_copy(const std::filesystem::path& snapshot_path, const VaultSnapshot& snapshot);

// Whether vault.snapshot.json.bak exists in the current account's folder.
bool snapshot_backup_exists(lib::App& app);

// Refreshes this device's scope once under the account-database lock.
void with_sync_db_vault_scope(sync::SyncDb& db);
// Refreshes it twice (so the backup holds the new rows too), reading the
// rows under the lock and writing both files after it is released: a large
// vault's files must not keep other database users waiting.
void with_sync_db_vault_snapshot(sync::SyncDb& db);

}  // namespace zolvet::vault
