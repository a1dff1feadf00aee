// The vault sync maintenance commands' work: how many staged item groups
// wait, the deletion of an item on every device, cutting the vault loose
// from its cloud copy, and the reconcile pass that repairs what the local
// tables show was never queued. Lock order: the vault session, then the
// account database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/json.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "vault/session/rows.h"
#include "vault/session/vault_state.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault {

// Staged item groups, the meta record not counted. Needs no vault key.
std::int64_t vault_sync_pending_count_body(sync::SyncDb& db);

// An item is deleted everywhere only when the user confirmed and it is no
// longer live here (absent or a tombstone). Throws "confirmation_required",
// "item_still_live" or the database's text.
void check_delete_everywhere(sync::Connection& conn, std::string_view scope, std::string_view id, bool confirm);

// Queues the cloud's deletion of an item already gone on this device, then
// wakes the vault's sync task. Throws "vault_not_migrated" (no meta row),
// "confirmation_required", "item_still_live", or the database's text.
void vault_sync_delete_everywhere_body(lib::App& app, VaultState& state, sync::SyncDb& db, std::string_view id,
                                       bool confirm);

// forget_vault_cloud_copy; the old account scope's sync task is then
// stopped, so it cannot pull the cloud vault back into the now local one.
void vault_sync_forget_cloud_body(lib::App& app, sync::SyncDb& db);

struct ReconcileReport {
    std::int64_t repaired = 0;
    std::int64_t swept = 0;
    std::int64_t republished = 0;
};
// {repaired, tombstoned 0, orphans 0, swept, republished}.
Json to_json(const ReconcileReport& report);

// Every live item of the scope written again, queued when it syncs; answers
// how many were queued. Runs in the caller's transaction.
std::int64_t republish_live_items(sync::Connection& conn, std::string_view scope, const VaultMetaRow& meta,
                                  std::span<const std::byte> key);

// Throws "vault_locked" without a key (an empty span), "vault_not_migrated"
// without a meta row, or the database's, sealing's or writer's text.
ReconcileReport reconcile_vault_scope(sync::Connection& conn, std::span<const std::byte> key);

// The work after an unlock, with the session's key and the session still
// locked by the caller: a vault stranded under "vault:local" is rescued into
// the device's scope, the staged rows are applied, a protected vault is
// reconciled, and a vault that is
// not synced drops previous keys past their grace period. Each step's
// failure is logged and the next runs; throws only the accessor's texts or
// a failed read of the meta row.
void run_after_unlock_pass(sync::SyncDb& db, std::span<const std::byte> key);

// The same pass in two parts, so the unlock does not hold the session
// across a list the cloud's length decides: the rescue under the unlock's
// own hold of the session, then, once the unlock has released it, the rest:
// the staged rows a slice of groups per hold (drain_staged_per_session_slice)
// and the reconcile under one more hold. A lock or another unlock meanwhile
// ends the rest; nothing runs when the session is locked. Each step's
// failure is logged and the next runs; throws the accessor's texts or
// "vault state poisoned".
void run_unlock_rescue(sync::SyncDb& db);
void run_after_unlock_pass_in_slices(sync::SyncDb& db, VaultState& state);

}  // namespace zolvet::vault
