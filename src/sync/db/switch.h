// Changing what SyncDb holds after start-up: switching to another account's
// file, closing it for a device hand-off, and emptying an account database
// after sign-out. Called from command tasks and the hand-off; the switch and
// close hold the database slot for their whole work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/db/sync_db.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {

// Checkpoints the open database (a failure is logged), creates the new
// folder ("mkdir <folder> failed: ..."), runs the start-up checks of the new
// file (prepare_account_db_open), opens it without a key unless it is
// encrypted (open_sync_connection's texts), then replaces path, target and
// connection and wipes the key slot. On failure SyncDb is unchanged. Emits
// no event; true when the new database is encrypted and stays locked.
bool switch_sync_db(SyncDb& db, SyncTarget new_target, const std::filesystem::path& new_db_path);

// Closes the connection, keeping path and target. Throws only
// "sync db lock poisoned"; closing a closed or unconfigured slot does nothing.
void close_sync_db(SyncDb& db);

// The scopes whose data exists only on this device, kept by a purge with
// keep-local-only. Provided by the sign-out code.
class SignoutKeepSet {
public:
    virtual ~SignoutKeepSet() = default;
    // Fills temp.signout_keep inside the purge's transaction; throws Error
    // ("sign-out keep-set failed: ...").
    virtual void fill(Connection& conn) = 0;
    // The condition that spares kept scopes in `table`, or nullopt.
    virtual std::optional<std::string> predicate(Connection& conn, std::string_view table) = 0;
    // Drops temp.signout_keep; failures are not looked at.
    virtual void drop(Connection& conn) noexcept = 0;
};

// Empties the account database at `db_path` on a private connection: every
// table but schema_migrations and the vault tables; vault-scoped rows of
// outbox and sync_state stay; with `keep_local_only` the kept scopes' rows
// stay too. Then VACUUM. Throws Error with the sign-out texts.
void purge_account_tables(const std::filesystem::path& db_path, SignoutKeepSet* keep_local_only = nullptr);

}  // namespace zolvet::sync
