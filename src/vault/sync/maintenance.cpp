/*
 * Repairs the link between the vault's local tables and the outbox that feeds the cloud, and
 * carries the user's requests to delete an item everywhere or to forget the cloud copy. After an
 * unlock the order matters: a stranded local vault is rescued first, staged rows are drained next,
 * and the reconcile comes last, so that it judges tables that already hold what was pulled. One
 * entry runs all of this under the caller's hold of the session. The other pair splits off the
 * rescue and takes the session anew for the later parts, giving up when its generation has
 * changed.
 */
#include "vault/sync/maintenance.h"

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "lib/app.h"
#include "sync/db/engine_notify.h"
#include "vault/cloud/gate.h"
#include "vault/cloud/kick.h"
#include "vault/cloud/outbox_writer.h"
#include "vault/cloud/vault_records.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/vault_rows.h"
#include "vault/items/item_rows.h"
#include "vault/items/sync_mode.h"
#include "vault/master/rekey_adopt.h"
#include "vault/master/rekey_grace.h"
#include "vault/session/meta.h"
#include "vault/session/meta_record.h"
#include "vault/sync/drain.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kLogTarget = "zolvet::vault_sync";
// 365 days in milliseconds: 365 x 86,400,000 = 31,536,000,000.
constexpr std::int64_t kTombstoneRetentionMs = 31'536'000'000;
constexpr std::string_view kLastReconcileAt = "last_reconcile_at";

// Without a key block in the meta row no item syncs, whatever its own mode says; with one, the
// item's mode is weighed against the vault's default.
bool syncs(const VaultItemRow& row, const VaultMetaRow& meta) {
    return meta.kdf && sync_is_on(row.sync_mode, meta.sync_default);
}

// The statement must use ?1 for the scope and ?2 for the record entity, and select the id as its
// first column. The ids are collected in full so that callers can write to the same table with no
// read still open on it.
std::vector<std::string> ids_of(sync::Connection& conn, std::string_view sql, std::string_view scope) {
    std::vector<std::string> ids;
    sync::Statement st = conn.prepare(sql);
    st.bind_all(scope, vault_sync::kVaultRecordsEntity);
    while (st.step()) ids.push_back(st.get<std::string>(0));
    return ids;
}

}  // namespace

std::int64_t vault_sync_pending_count_body(sync::SyncDb& db) {
    return sync::with_sync_conn(db, [](sync::Connection& conn) {
        std::int64_t count = 0;
        for (const std::string& id : vault_core::list_vault_incoming_item_ids(conn)) {
            // With the meta record and two items staged, the list has three ids and the answer is
            // 2.
            if (id != vault_sync::kMetaEntityId) ++count;
        }
        return count;
    });
}

// An unconfirmed call is refused before anything is read. A missing row passes, because an item
// this device no longer knows may still be deleted from the cloud.
void check_delete_everywhere(sync::Connection& conn, std::string_view scope, std::string_view id, bool confirm) {
    if (!confirm) throw Error("confirmation_required");
    std::optional<VaultItemRow> row = load_vault_item_row(conn, scope, id);
    if (row && !row->deleted) throw Error("item_still_live");
}

void vault_sync_delete_everywhere_body(lib::App& app, VaultState& state, sync::SyncDb& db, std::string_view id,
                                       bool confirm) {
    with_vault_state(state, [&](VaultSession& session) {
        sync::with_sync_conn(db, [&](sync::Connection& conn) {
            std::string scope = vault_core::device_vault_scope_id(conn);
            std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
            if (!meta) throw Error("vault_not_migrated");
            check_delete_everywhere(conn, scope, id, confirm);
            // The user deletes it everywhere now; a locked vault sends the
            // deletion unsealed.
            std::span<const std::byte> key;
            // The span borrows the session's own key bytes, which is sound only because the
            // session stays locked until the deletion is committed. It stays empty when the vault
            // is locked.
            if (session.data_key) key = session.data_key->view();
            sync::Transaction tx(conn);
            vault_sync::enqueue_vault_deletion(conn, scope, id, meta->vault_id, now_ms_clamped(), std::nullopt, key);
            tx.commit();
        });
        // Still under the session lock; the database lock is released.
        vault_sync::kick_vault_sync(app);
    });
}

void vault_sync_forget_cloud_body(lib::App& app, sync::SyncDb& db) {
    // The scope has to be read before the cloud copy is forgotten: afterwards the vault lives
    // under the local scope and the old name, needed to stop its task, could no longer be asked
    // for.
    std::string old_scope = sync::with_sync_conn(db, [](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        forget_vault_cloud_copy(conn);
        return scope;
    });
    // Left running, the old scope's task would pull the whole cloud vault
    // again from cursor 0 into the vault that now lives under vault:local.
    if (old_scope != vault_core::kDefaultVaultScope) sync::stop_scope_task(app, old_scope);
}

Json to_json(const ReconcileReport& report) {
    Json out = Json::object();
    out["repaired"] = report.repaired;
    // The report has no field for these two keys, so they are constant. Orphans that the reconcile
    // queues again are counted under republished.
    out["tombstoned"] = 0;
    out["orphans"] = 0;
    out["swept"] = report.swept;
    out["republished"] = report.republished;
    return out;
}

// All live rows are written again, but only those that sync get the key and are counted: with five
// live items of which two stay local, five are written and the answer is 3.
std::int64_t republish_live_items(sync::Connection& conn, std::string_view scope, const VaultMetaRow& meta,
                                  std::span<const std::byte> key) {
    std::vector<std::string> ids;
    {
        // The inner block closes this statement before the loop below writes to the table it
        // reads.
        sync::Statement st = conn.prepare("SELECT id FROM vault_items WHERE workspace_id = ?1 AND deleted = 0");
        st.bind_all(scope);
        while (st.step()) ids.push_back(st.get<std::string>(0));
    }
    std::int64_t queued = 0;
    for (const std::string& id : ids) {
        std::optional<VaultItemRow> row = load_vault_item_row(conn, scope, id);
        if (!row) continue;
        if (syncs(*row, meta)) {
            upsert_vault_item_row(conn, *row, key);
            ++queued;
        } else {
            upsert_vault_item_row(conn, *row, std::nullopt);
        }
    }
    return queued;
}

// Decides first, from the tables as they stand, whether the meta record is stale and whether the
// whole vault must be queued again, and only then opens the transaction and writes.
ReconcileReport reconcile_vault_scope(sync::Connection& conn, std::span<const std::byte> key) {
    if (key.empty()) throw Error(std::string(kVaultLocked));
    std::string scope = vault_core::device_vault_scope_id(conn);
    std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
    if (!meta) throw Error("vault_not_migrated");

    // The meta record is stale when it has no server_seq and no outbox row is waiting to get it
    // one. Either of the two is enough to leave it alone.
    bool stale = false;
    if (meta->kdf) {
        try {
            bool queued = conn.query_one<bool>(
                "SELECT EXISTS(SELECT 1 FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3)",
                scope, vault_sync::kVaultRecordsEntity, vault_sync::kMetaEntityId);
            stale = !queued && !meta->server_seq;
        } catch (const Error&) {
            stale = true;  // an unreadable outbox: queue it again rather than lose it
        }
    }
    // A full republish is for a device with a stored scope key whose items show no trace of ever
    // being sent. Twelve items with none acknowledged and nothing queued give true; a single
    // acknowledged one gives false, and the orphan search below picks up the rest.
    bool full = false;
    if (vault_core::vault_device_get(conn, vault_core::kDeviceScopeKey)) {
        std::int64_t live = vault_sync::count_scope_vault_items(conn, scope);
        if (live > 0) {
            std::int64_t acked = conn.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?1 AND server_seq IS NOT NULL", scope);
            std::int64_t queued = conn.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2", scope,
                vault_sync::kVaultRecordsEntity);
            // Both counts are wide: a numbered tombstone counts as acknowledged, and a waiting
            // meta record counts as queued, so either one rules out the full pass.
            full = acked == 0 && queued == 0;
        }
    }

    ReconcileReport report;
    sync::Transaction tx(conn);
    if (stale) {
        // The full flag was settled before this call, so the meta record queued here cannot turn
        // it off.
        queue_vault_meta_record(conn, scope, meta->vault_id, key, *meta);
        report.repaired = 1;
    }
    if (full) {
        report.republished = republish_live_items(conn, scope, *meta, key);
    } else {
        // An orphan is a live row the cloud never numbered and the outbox does not hold. Nothing
        // else would send it, so it is queued again here.
        std::vector<std::string> orphans = ids_of(
            conn,
            "SELECT id FROM vault_items v WHERE workspace_id = ?1 AND deleted = 0 AND server_seq IS NULL "
            "AND NOT EXISTS (SELECT 1 FROM outbox o WHERE o.workspace_id = ?1 AND o.entity_type = ?2 "
            "AND o.entity_id = v.id)",
            scope);
        for (const std::string& id : orphans) {
            std::optional<VaultItemRow> row = load_vault_item_row(conn, scope, id);
            // For an item that does not sync, having neither a number nor an outbox row is the
            // normal state, so it is left untouched.
            if (!row || !syncs(*row, *meta)) continue;
            upsert_vault_item_row(conn, *row, key);
            ++report.republished;
        }
    }
    tx.commit();
    // Runs after the commit, so a failure here leaves the queued repairs in place. At a clock of
    // 1,800,000,000,000 ms the cutoff passed is 1,768,464,000,000.
    report.swept = vault_sync::sweep_vault_tombstones(conn, scope, now_ms_clamped() - kTombstoneRetentionMs);
    // Written last, so the time is recorded only for a pass in which no earlier step threw.
    vault_core::vault_device_set(conn, kLastReconcileAt, std::to_string(now_ms_clamped()));
    return report;
}

namespace {

// Only the rescue itself is guarded, so that its failure does not keep the drain from running. A
// failure to open the account or read the scope still reaches the caller.
void rescue_after_unlock(sync::SyncDb& db, const std::string& account) {
    sync::with_sync_conn_for_target(db, account, [&](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        try {
            vault_sync::rescue_local_vault(conn, scope);
        } catch (const std::exception& e) {
            log::warn(kLogTarget, "vault-sync: meta-scope heal skipped ({})", e.what());
        }
    });
}

// Scope and meta row are read afresh, since the rescue and the drain before it may have changed
// them. A failed reconcile is logged and does not hold back the key clean-up that follows.
void reconcile_after_unlock(sync::SyncDb& db, const std::string& account, std::span<const std::byte> key) {
    sync::with_sync_conn_for_target(db, account, [&](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
        if (!meta || !meta->kdf) return;
        try {
            reconcile_vault_scope(conn, key);
        } catch (const std::exception& e) {
            log::warn(kLogTarget, "vault-sync: reconcile skipped ({})", e.what());
        }
        // A synced vault keeps its previous keys until the cloud lists no
        // item under an old epoch any more: dropping them earlier would leave
        // items the cloud still holds unreadable.
        if (scope != vault_core::kDefaultVaultScope) return;
        try {
            // This clock is in seconds, unlike the milliseconds the reconcile uses.
            rekey_local_vault_items(conn, scope, key, std::int64_t(unix_now_secs()), false);
        } catch (const std::exception& e) {
            log::warn(kLogTarget, "vault: grace-period cleanup skipped ({})", e.what());
        }
    });
}

}  // namespace

// An empty key ends the pass before the account is looked up, so not even the rescue runs.
void run_after_unlock_pass(sync::SyncDb& db, std::span<const std::byte> key) {
    if (key.empty()) return;
    // Three steps, each on the database open now: what was pulled while the
    // vault was locked can be any amount, so it is drained a slice at a time.
    const std::string account = sync::open_sync_target_text(db);
    rescue_after_unlock(db, account);
    // The caller's session holds the key, so what was pulled while the
    // vault was locked lands now.
    try {
        DrainReport report = drain_staged_in_slices(db, account, key);
        // A drain that changed and skipped nothing adds up to zero and leaves no log line.
        if (report.adopted + report.merged + report.tombstoned + report.skipped > 0) {
            log::info(kLogTarget, "vault-sync: drained {}", debug_text(report));
        }
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "vault-sync: drain skipped ({})", e.what());
    }
    reconcile_after_unlock(db, account, key);
}

// The rescue takes no key, so this part of the pass does not look at the session.
void run_unlock_rescue(sync::SyncDb& db) { rescue_after_unlock(db, sync::open_sync_target_text(db)); }

// The generation noted at the start stands for one particular unlock. If the vault is locked and
// unlocked again meanwhile, a key is present but the generation differs, and the pass stops rather
// than work for a session it did not start with.
void run_after_unlock_pass_in_slices(sync::SyncDb& db, VaultState& state) {
    const std::string account = sync::open_sync_target_text(db);
    std::optional<std::uint64_t> generation = with_vault_state(state, [&](VaultSession& session) {
        return session.data_key ? std::optional<std::uint64_t>(session.generation) : std::nullopt;
    });
    if (!generation) return;
    // What was pulled while the vault was locked lands now; a lock asked
    // for meanwhile waits for one slice of it.
    try {
        std::optional<DrainReport> report = drain_staged_per_session_slice(state, db, SessionWait::Wait, generation);
        if (!report) return;  // locked (or unlocked again) before the first slice
        if (report->adopted + report->merged + report->tombstoned + report->skipped > 0) {
            log::info(kLogTarget, "vault-sync: drained {}", debug_text(*report));
        }
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "vault-sync: drain skipped ({})", e.what());
    }
    // The session is held for the whole reconcile, which keeps the borrowed key view valid and
    // takes the session before the database. A drain that threw still gets here; one that found
    // the session gone does not.
    with_vault_state(state, [&](VaultSession& session) {
        if (!session.data_key || session.generation != *generation) return;
        reconcile_after_unlock(db, account, session.data_key->view());
    });
}

}  // namespace zolvet::vault
