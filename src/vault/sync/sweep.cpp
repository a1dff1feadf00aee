/*
 * Decides whether a re-encryption sweep is due and turns the cloud's stale records into outbox
 * rows sealed under the current key. The readiness check yields a plan whose scope is handed back
 * to the collecting step, which opens each listed payload with the keys still held and seals it
 * anew. The readiness check and the clean-up never wait for the session and treat trouble as
 * nothing to do, while collecting waits and throws. The overloads taking the application only look
 * up the shared states and the clock before calling the ones that do the work.
 */
#include "vault/sync/sweep.h"

#include <exception>
#include <limits>

#include "core/error.h"
#include "core/log.h"
#include "lib/app.h"
#include "sync/engine/vault_cycle.h"
#include "vault/cloud/held_keys.h"
#include "vault/cloud/incoming.h"
#include "vault/cloud/outbox_writer.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/rekey_epoch.h"
#include "vault/crypto/wire.h"
#include "vault/master/rekey_grace.h"
#include "vault/session/meta.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kLog = "zolvet::vault_sync::sweep";

// Null means the name is absent. The pointer leads into the object itself, so it must not outlive
// it.
const Json* member(const Json& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<StaleRecord> read_stale_record(const Json& row) {
    if (!row.is_object()) return std::nullopt;
    const Json* uid = member(row, "uid");
    const Json* payload = member(row, "payload");
    const Json* version = member(row, "version");
    if (!uid || !uid->is_string() || !payload || !payload->is_string() || !version) return std::nullopt;
    StaleRecord out;
    // Unsigned values are checked before the cast: anything above 9,223,372,036,854,775,807 would
    // not fit the signed version and drops the record. A version that is no integer drops it too.
    if (version->is_number_unsigned()) {
        std::uint64_t v = version->get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        out.version = std::int64_t(v);
    } else if (version->is_number_integer()) {
        out.version = version->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    out.uid = uid->get<std::string>();
    // The meta record is not an item, so it must not reach the item resealing.
    if (out.uid == vault_sync::kMetaEntityId) return std::nullopt;
    out.payload = payload->get<std::string>();
    // A vault_id that is not a string counts as absent instead of spoiling the record, and the
    // collecting step then has no vault to compare.
    if (const Json* vault_id = member(row, "vault_id"); vault_id && vault_id->is_string()) {
        out.vault_id = vault_id->get<std::string>();
    }
    return out;
}

// The guard lives until the return, so the session cannot be locked between finding the key and
// answering. Every failure on the way is answered as not due.
std::optional<SweepPlan> vault_sweep_ready(VaultState& state, sync::SyncDb& db, std::int64_t now_secs) {
    std::optional<VaultState::Guard> guard;
    try {
        guard = state.try_lock();
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!guard || !(*guard)->data_key) return std::nullopt;
    std::optional<SweepPlan> plan;
    try {
        plan = sync::with_sync_conn(db, [&](sync::Connection& conn) -> std::optional<SweepPlan> {
            std::string scope = vault_core::device_vault_scope_id(conn);
            // Pulled changes go first: while any group is staged, the sweep is put off to a later
            // call.
            if (vault_sync::count_vault_incoming(conn) > 0) return std::nullopt;
            std::uint64_t epoch = vault_sync::load_vault_kdf_block(conn, scope);
            // Below epoch 2 there is no earlier epoch for an item to be left under.
            if (epoch < 2) return std::nullopt;
            return SweepPlan{std::move(scope), epoch};
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!plan) return std::nullopt;
    try {
        auto last = sync::last_vault_sweep().lock();
        // The rest applies only to the same scope and the same epoch, so another re-key is swept
        // at once. After a finish at 1,000,000 s, a call at 1,086,399 is still resting and one at
        // 1,086,400 is due.
        if (*last && (*last)->scope_id == plan->scope && std::uint64_t((*last)->epoch) == plan->epoch &&
            now_secs - (*last)->finished_at_s < kSweepRestSecs) {
            return std::nullopt;
        }
    } catch (const Error&) {
        // A poisoned record counts as empty: the sweep is due.
    }
    return plan;
}

// Works through the listing row by row under one hold of the session and one database transaction.
// Unsuitable rows are passed over, and the answer counts only what was queued: ten rows with one
// meta record, two items already in the outbox and one that does not open give 6.
std::int64_t vault_sweep_collect(VaultState& state, sync::SyncDb& db, std::string_view scope,
                                 const std::vector<Json>& rows) {
    return with_vault_state(state, [&](VaultSession& session) {
        if (!session.data_key) throw Error(std::string(kVaultLocked));
        SecretBytes key = session.data_key->clone();
        return sync::with_sync_conn(db, [&](sync::Connection& conn) {
            std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
            if (!meta) throw Error("vault_not_protected");
            // The first held key is treated as the current one: its epoch is what each queued
            // record is labelled with further down.
            vault_core::HeldKeys held = vault_sync::held_vault_keys(conn, scope, key.view());
            std::int64_t queued = 0;
            // A throw that leaves the loop undoes the whole batch, whereas a skipped row leaves
            // the others in it.
            sync::Transaction tx(conn);
            for (const Json& row : rows) {
                std::optional<StaleRecord> record = read_stale_record(row);
                if (!record) continue;
                if (record->vault_id && *record->vault_id != meta->vault_id) continue;
                // A queued change of the item goes out under the current key anyway.
                if (conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM outbox WHERE workspace_id = ?1 AND "
                                         "entity_type = ?2 AND entity_id = ?3)",
                                         scope, vault_sync::kVaultRecordsEntity, record->uid)) {
                    continue;
                }
                // Each record gets two fresh nonces. They are drawn outside the try block, so a
                // failing random source ends the batch instead of passing for one unreadable
                // record.
                vault_core::ResealItem item{record->uid, record->payload, vault_core::random_nonce(),
                                            vault_core::random_nonce()};
                std::optional<std::string> resealed;
                try {
                    // Resealing one item per call keeps a record that does not open from taking
                    // its neighbours down with it.
                    resealed = vault_core::reseal_items(meta->vault_id, held, std::span(&item, 1)).front();
                } catch (const Error& e) {
                    log::warn(kLog, "vault-sweep: {} not swept ({})", record->uid, e.text());
                    continue;
                }
                if (!resealed) continue;
                // The version from the cloud's listing goes along unchanged, next to the new
                // payload.
                vault_sync::enqueue_vault_sweep_record(conn, scope, record->uid, meta->vault_id, *resealed,
                                                       record->version, held.front().epoch);
                ++queued;
            }
            tx.commit();
            return queued;
        });
    });
}

// False covers a busy, locked or poisoned session, a failure and an unchanged block alike; only
// the failure leaves a log line. The session stays held during the database work, in the usual
// lock order.
bool vault_sweep_grace_step(VaultState& state, sync::SyncDb& db, std::string_view scope, std::int64_t now_secs) {
    std::optional<VaultState::Guard> guard;
    try {
        guard = state.try_lock();
    } catch (const Error&) {
        return false;  // poisoned
    }
    if (!guard || !(*guard)->data_key) return false;
    SecretBytes key = (*guard)->data_key->clone();
    try {
        return sync::with_sync_conn(db, [&](sync::Connection& conn) {
            return rekey_local_vault_items(conn, scope, key.view(), now_secs, true);
        });
    } catch (const std::exception& e) {
        log::warn(kLog, "vault: grace-period cleanup skipped ({})", e.what());
        return false;
    }
}

std::optional<SweepPlan> vault_sweep_ready(lib::App& app) {
    auto state = app.state<VaultState>();
    auto db = app.state<sync::SyncDb>();
    if (!state || !db) return std::nullopt;
    return vault_sweep_ready(*state, *db, std::int64_t(unix_now_secs()));
}

// The two missing states differ here: no vault state is reported as a locked vault, while no
// database means nothing could be queued and answers 0.
std::int64_t vault_sweep_collect(lib::App& app, std::string_view scope, const std::vector<Json>& rows) {
    auto state = app.state<VaultState>();
    auto db = app.state<sync::SyncDb>();
    if (!state) throw Error(std::string(kVaultLocked));
    if (!db) return 0;
    return vault_sweep_collect(*state, *db, scope, rows);
}

bool vault_sweep_grace_step(lib::App& app, std::string_view scope) {
    auto state = app.state<VaultState>();
    auto db = app.state<sync::SyncDb>();
    if (!state || !db) return false;
    return vault_sweep_grace_step(*state, *db, scope, std::int64_t(unix_now_secs()));
}

}  // namespace zolvet::vault
