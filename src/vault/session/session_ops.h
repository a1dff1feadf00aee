// The blocking work of the small session commands: noting activity,
// cancelling a prepared change, the master-password status, and locking.
// Each takes the session lock itself; the status also the database lock,
// in that order.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string_view>

#include "sync/db/sync_db.h"
#include "vault/master/master_status.h"
#include "vault/session/vault_state.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault {

inline constexpr std::string_view kSnapshotBackupName = "vault.snapshot.json.bak";

void vault_touch_activity_body(VaultState& state);
// Drops expired changes and the one under the handle; an unknown handle is fine.
void vault_master_cancel_body(VaultState& state, std::string_view handle);
// The status of this device's scope, with backupAvailable from whether
// vault.snapshot.json.bak exists in `account_dir()` (a folder that cannot be
// resolved counts as no backup).
MasterStatus vault_master_status_body(VaultState& state, sync::SyncDb& db,
                                      const std::function<std::filesystem::path()>& account_dir);
// forget_vault_key: the generation grows also on a locked session. No event.
void vault_lock_body(VaultState& state);
// The same on the blocking pool, awaited (an account switch locks the vault
// this way); a failure of the work itself reads "vault task failed: ...".
boost::asio::awaitable<void> run_blocking_vault_lock(lib::App& app, VaultState& state);

}  // namespace zolvet::vault
