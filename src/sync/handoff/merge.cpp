#include "sync/handoff/merge.h"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "sync/handoff/ledger.h"
#include "sync/handoff/merge_into.h"
#include "sync/handoff/terms.h"
#include "sync/db/wire_depth.h"

namespace zolvet::handoff {

namespace {

constexpr std::string_view kUpsertPref =
    "INSERT INTO {}device_prefs (workspace_id, key, value) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(workspace_id, key) DO UPDATE SET value = excluded.value";

std::string upsert_pref_sql(std::string_view schema) {
    std::string sql(kUpsertPref);
    sql.replace(sql.find("{}"), 2, schema);
    return sql;
}

std::string outbox_text(Json&& fields, std::string_view table, std::string_view local_id) {
    Json entry = Json::object();
    entry["set"] = std::move(fields);
    entry["unset"] = Json::array();
    try {
        return to_compact(entry);
    } catch (const nlohmann::json::exception& e) {
        // A text cell that is not UTF-8 cannot travel to the cloud as JSON:
        // the whole merge stops (and rolls back) rather than queue a
        // changed copy.
        throw Error("merge_into: " + std::string(table) + " row " + utf8_lossy(local_id) +
                    " holds text that is not valid UTF-8: " + request_reader_text(e.what()));
    }
}

}  // namespace

Json report_json(const MergeOutcome& outcome) {
    Json out = Json::object();
    out["workspace_rows_merged"] = outcome.workspace_rows_merged;
    out["personal_docs_merged"] = outcome.personal_docs_merged;
    out["id_collisions_rekeyed"] = outcome.id_collisions_rekeyed;
    out["vault_left_orphaned_in_local"] = outcome.vault_left_orphaned_in_local;
    return out;
}

MergeOutcome merge_local_into_account(const std::filesystem::path& account_db, const std::filesystem::path& local_db,
                                      std::string_view account_id) {
    sync::Connection conn = sync::Connection::open(account_db, sync::OpenOptions{.busy_timeout_ms = 5000});
    MergeOutcome outcome = merge_local_into_connection(conn, local_db, account_id);
    conn.close();
    return outcome;
}

MergeOutcome merge_local_into_connection(sync::Connection& conn, const std::filesystem::path& local_db,
                                         std::string_view account_id) {
    // The signed-out file is never encrypted: an empty key attaches it as
    // plain SQLite also beside an account file that is.
    conn.execute("ATTACH DATABASE ?1 AS local_src KEY ''", path_text_lossy(local_db));
    // Detached on every way out: the connection may be the shared one.
    struct Detach {
        sync::Connection& conn;
        ~Detach() {
            try {
                conn.rollback_open_transaction();
                conn.clear_statement_cache();
                conn.execute_batch("DETACH DATABASE local_src");
            } catch (const std::exception&) {
                // Closing the connection ends the attachment all the same.
            }
        }
    } detach{conn};
    MergeOutcome outcome;
    std::vector<std::tuple<std::string, std::string, std::string>> adopted_now;  // local id, table, new id
    {
        // The write lock is taken before the first read: a deferred
        // transaction that read first could not become a writer once
        // another connection committed meanwhile (SQLite answers busy at
        // once then), while waiting for the lock here is bounded by the
        // connection's busy timeout.
        sync::Transaction tx(conn, sync::TxMode::Immediate);
        const std::string scope = personal_scope(account_id);
        const HandoffLedger ledger =
            load_handoff_ledger(LedgerSource{&conn, "local_src."}, LedgerSource{&conn, ""}, account_id);

        std::vector<std::vector<std::string>> pending(kHandoffTables.size());
        for (std::size_t t = 0; t < kHandoffTables.size(); ++t) {
            auto st = conn.prepare("SELECT id FROM local_src." + std::string(kHandoffTables[t]));
            while (st.step()) {
                std::string id = text_column(st, 0);
                if (!is_settled(ledger, kHandoffTables[t], id)) pending[t].push_back(std::move(id));
            }
        }

        sync::RekeyPlan plan;
        for (const auto& [table, ids] : ledger.adopted) {
            for (const auto& [local, adopted] : ids) {
                plan.ids[local] = adopted;
                plan.moving.insert(local);
            }
        }
        for (const auto& [local, adopted_as] : ledger.js_claimed) {
            plan.ids[local] = adopted_as;
            plan.moving.insert(local);
        }
        for (const auto& ids : pending) {
            for (const auto& id : ids) {
                sync::planned_id(id, plan);
                plan.moving.insert(id);
            }
        }

        for (std::size_t t = 0; t < kHandoffTables.size(); ++t) {
            auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM " + std::string(kHandoffTables[t]) + " WHERE id = ?1)");
            for (const auto& id : pending[t]) {
                st.reset();
                st.bind(1, id);
                st.step();
                if (st.column_int64(0) != 0) ++outcome.id_collisions_rekeyed;
            }
        }

        const std::string marker_sql = upsert_pref_sql("");
        for (std::size_t t = 0; t < kHandoffTables.size(); ++t) {
            const std::string table(kHandoffTables[t]);
            auto rows = merge_into(conn, table, pending[t], plan, scope);
            const std::int64_t now = std::max<std::int64_t>(0, now_ms());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                MergedRow& row = rows[i];
                // Too deep for every device's pull to read: kept here, not
                // queued, as an oversize one is.
                if (sync::nests_deeper_than(row.fields, sync::kRecordFieldsMaxDepth)) {
                    log::error(kLogTarget,
                               "device_migration: merge outbox row {}/{}/{} nests deeper than {} levels \u2014 not "
                               "queued. The merged local row is unaffected; the rest of this scope's outbox keeps "
                               "draining.",
                               row.workspace_id, table, row.new_id, sync::kRecordFieldsMaxDepth);
                    continue;
                }
                const std::string fields = outbox_text(std::move(row.fields), table, pending[t][i]);
                if (fields.size() > kOutboxFieldsCap) {
                    log::error(kLogTarget,
                               "device_migration: merge outbox row {}/{}/{} is {} bytes, over the {}-byte per-op cap "
                               "\u2014 not queued. The merged local row is unaffected; the rest of this scope's outbox "
                               "keeps draining.",
                               row.workspace_id, table, row.new_id, fields.size(), kOutboxFieldsCap);
                    continue;
                }
                conn.execute(
                    "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at)\n"
                    "    VALUES (?1, ?2, ?3, 'upsert', ?4, NULL, ?5)",
                    row.workspace_id, table, row.new_id, fields, now);
            }
            const std::size_t n = std::min(pending[t].size(), rows.size());
            for (std::size_t i = 0; i < n; ++i) {
                conn.execute(marker_sql, scope, std::string(kAdoptedPrefPrefix) + table + ":" + pending[t][i],
                             rows[i].new_id);
                adopted_now.emplace_back(pending[t][i], table, rows[i].new_id);
            }
            (t + 1 == kHandoffTables.size() ? outcome.personal_docs_merged : outcome.workspace_rows_merged) +=
                rows.size();
        }
        outcome.vault_left_orphaned_in_local = conn.query_one<bool>(
            "SELECT EXISTS(SELECT 1 FROM local_src.vault_meta WHERE workspace_id = 'vault:local')");
        tx.commit();

        // The copy is committed; the local markers only spare the next
        // ledger read a look into the account database.
        // One transaction for all of them, so that the local file is synced
        // once rather than once per row; a failing marker is undone alone
        // (statement atomicity) and ends the loop, and the ones before it
        // are still committed.
        const std::string local_marker_sql = upsert_pref_sql("local_src.");
        std::optional<sync::Transaction> local_tx;
        try {
            if (!adopted_now.empty()) local_tx.emplace(conn, sync::TxMode::Deferred);
        } catch (const std::exception&) {
            // Without a transaction each marker commits alone: slower, and
            // just as correct.
        }
        for (const auto& [local_id, table, new_id] : adopted_now) {
            try {
                conn.execute(local_marker_sql, scope, std::string(kAdoptedPrefPrefix) + table + ":" + local_id, new_id);
            } catch (const std::exception& e) {
                log::warn(kLogTarget,
                          "device_migration: could not record {}:{} in _local's adoption ledger ({}). The merge itself "
                          "is committed; the destination's own copy still prevents a re-offer until this account "
                          "signs out.",
                          table, local_id, e.what());
                break;
            }
        }
        if (local_tx) {
            try {
                local_tx->commit();
            } catch (const std::exception& e) {
                log::warn(kLogTarget,
                          "device_migration: could not record this merge in _local's adoption ledger ({}). The merge "
                          "itself is committed; the destination's own copy still prevents a re-offer until this "
                          "account signs out.",
                          e.what());
            }
        }
    }
    return outcome;
}

}  // namespace zolvet::handoff
