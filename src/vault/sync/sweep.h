// The re-encryption sweep: after a re-key, the items the cloud still holds
// under an older key epoch are sealed again under the current key and
// queued, so the cloud's copies move to the current epoch. The sync
// engine's push drain runs one step per vault cycle (asks whether a sweep is
// due, lists the cloud's stale records, queues them here, or runs the
// grace-period step and records the finished sweep).
//
// Called on the blocking pool from the drain's task. Lock order: the vault
// session, then the account database; readiness and the grace-period step
// only try the session's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/db/sync_db.h"
#include "vault/session/vault_state.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault {

// A sweep lists the same scope and key epoch at most once in this long.
inline constexpr std::int64_t kSweepRestSecs = 86'400;

struct SweepPlan {
    std::string scope;
    std::uint64_t epoch = 0;
};

// One record of the cloud's stale listing that the sweep may queue:
// `uid` and `payload` strings, `version` an integer within i64, and a
// `vault_id` (when it is a string). nullopt for anything else and for the
// meta record.
struct StaleRecord {
    std::string uid;
    std::string payload;
    std::int64_t version = 0;
    std::optional<std::string> vault_id;
};
std::optional<StaleRecord> read_stale_record(const Json& row);

// A sweep is due: the session is free (not waited for) and unlocked,
// nothing is staged, the scope's key epoch is at least 2 and that scope and
// epoch were not swept clean within the last day (`now_secs`). Never fails.
std::optional<SweepPlan> vault_sweep_ready(VaultState& state, sync::SyncDb& db, std::int64_t now_secs);

// Seals the listed records again under the current key and queues them, in
// one transaction; answers how many were queued. Waits for the session.
// Throws "vault state poisoned", "vault_locked", "vault_not_protected", the
// database's, the nonce source's or the outbox writer's text (then nothing
// is queued). A record that does not open is logged and passed over.
std::int64_t vault_sweep_collect(VaultState& state, sync::SyncDb& db, std::string_view scope,
                                 const std::vector<Json>& rows);

// The grace-period clean-up of the scope's key block, when the session is
// free and unlocked; true when the block changed. Failures are logged.
bool vault_sweep_grace_step(VaultState& state, sync::SyncDb& db, std::string_view scope, std::int64_t now_secs);

// The drain's entries: the states come from the application; without them
// nothing is due and nothing changes.
std::optional<SweepPlan> vault_sweep_ready(lib::App& app);
std::int64_t vault_sweep_collect(lib::App& app, std::string_view scope, const std::vector<Json>& rows);
bool vault_sweep_grace_step(lib::App& app, std::string_view scope);

}  // namespace zolvet::vault
