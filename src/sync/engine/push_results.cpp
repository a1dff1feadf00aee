/*
 * Settles a sent batch against the account database, with one Statements cache per call so that
 * repeated SQL is prepared once. apply_push_results pairs each acknowledgement with a batch row by
 * local id, deletes that row, and then either stamps and merges the record or rewinds it for a new
 * pull. The deletion has to come first: both helpers ask whether the outbox still holds an entry
 * for the record, and the row just answered must not count. RecordTable hides the choice between
 * statements by id and statements by id and scope. park_outbox_rows is the other way out of the
 * queue and touches no record.
 */
#include "sync/engine/push_results.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "sync/db/sqlite.h"
#include "sync/engine/pull_cursor.h"
#include "sync/engine/remote.h"

namespace zolvet::sync {
namespace {

constexpr std::string_view kLogTarget = "zolvet::sync::remote";
constexpr std::string_view kExtensionDocuments = "extension_documents";

// A clock reading below zero is stored as 0, so no timestamp column receives a negative value.
std::int64_t now_or_zero() { return std::max<std::int64_t>(now_ms(), 0); }

// The statements of one call, each prepared once and reused for every
// acknowledgement: a batch of 200 rows runs some 600 statements.
class Statements {
public:
    explicit Statements(Connection& conn) : conn_(conn) {}

    template <class... Args>
    std::int64_t execute(const std::string& sql, const Args&... args) {
        // Answers the row count that run() reports, taken before the reset. park_outbox_rows
        // relies on it: 0 means its INSERT ... SELECT found no row to copy.
        Statement& st = bound(sql, args...);
        std::int64_t changed = st.run();
        st.reset();
        return changed;
    }
    // The first column of the first row; nullopt without a row.
    template <class T, class... Args>
    std::optional<T> query_optional(const std::string& sql, const Args&... args) {
        Statement& st = bound(sql, args...);
        std::optional<T> value;
        // The value is taken out before the reset, because SQLite's column memory does not outlive
        // it; T therefore has to own its data. For a nullable column T is itself an optional,
        // which keeps "no row" apart from "row with NULL".
        if (st.step()) value = st.template get<T>(0);
        st.reset();
        return value;
    }
    Connection& connection() { return conn_; }

private:
    template <class... Args>
    Statement& bound(const std::string& sql, const Args&... args) {
        // The key is the whole SQL text, so a statement formatted for two tables takes two
        // entries. The returned reference stays valid when the map grows, since unordered_map does
        // not move its elements.
        auto it = cache_.find(sql);
        if (it == cache_.end()) {
            it = cache_.emplace(sql, conn_.prepare(sql)).first;
        } else {
            // SQLite refuses to bind to a statement that was stepped and not reset. Clearing the
            // bindings keeps a value of the previous row from showing up in a parameter that is
            // not bound again.
            it->second.reset();
            it->second.clear_bindings();
        }
        it->second.bind_all(args...);
        return it->second;
    }

    Connection& conn_;
    std::unordered_map<std::string, Statement> cache_;
};

// Reads through the connection that made this transaction's deletes, so rows already answered in
// the same call are no longer seen; what remains is a later edit or a row still waiting for its
// acknowledgement.
bool has_pending(Statements& sql, std::string_view scope, std::string_view entity_type, std::string_view entity_id) {
    return sql.query_optional<bool>(
                  "SELECT EXISTS(SELECT 1 FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3)",
                  scope, entity_type, entity_id)
        .value_or(false);
}

void delete_outbox_seq(Statements& sql, std::int64_t seq) { sql.execute("DELETE FROM outbox WHERE seq = ?1", seq); }

// Acknowledgements may settle an older row after a newer one: with 40 stored and 37 given, the
// column stays 40, while last_push_at still takes the new time.
void record_push_ack(Statements& sql, std::string_view scope, std::int64_t highest_seq) {
    sql.execute(
        "INSERT INTO sync_state (workspace_id, target, last_acked_outbox_seq, last_push_at)\n"
        "         VALUES (?1, ?2, ?3, ?4)\n"
        "         ON CONFLICT(workspace_id, target) DO UPDATE SET\n"
        "           last_acked_outbox_seq = MAX(sync_state.last_acked_outbox_seq, excluded.last_acked_outbox_seq),\n"
        "           last_push_at = excluded.last_push_at",
        scope, kCloudTarget, highest_seq, now_or_zero());
}

// Only ever lowers a stored cursor.
void lower_pull_cursor(Statements& sql, std::string_view scope, std::int64_t cursor) {
    // The cursor is stored as text and compared as a number, since as text "9" would sort after
    // "10". A NULL cursor counts as 0 and is left as it is, because the caller never passes a
    // value below 0.
    sql.execute(
        "UPDATE sync_state SET pull_cursor = CAST(?3 AS TEXT)\n"
        "         WHERE workspace_id = ?1 AND target = ?2\n"
        "           AND COALESCE(CAST(pull_cursor AS INTEGER), 0) > ?3",
        scope, kCloudTarget, cursor);
}

// The vault owns the same statement; the engine sits below the vault's
// library and runs it itself.
void update_vault_meta_counters(Statements& sql, std::string_view scope, std::optional<std::int64_t> version,
                                std::optional<std::int64_t> server_seq) {
    // Either counter may be absent; COALESCE then keeps the stored value.
    sql.execute(
        "UPDATE vault_meta\n"
        "            SET version_ctr = COALESCE(?1, version_ctr), server_seq = COALESCE(?2, server_seq)\n"
        "          WHERE workspace_id = ?3",
        version, server_seq, scope);
}

// Statements on a record's table. Extension documents share ids across
// scopes, so their statements also name the scope.
class RecordTable {
public:
    // The table name is the one part formatted into the SQL, and it comes from a fixed list; ids
    // and scope are bound. The scope is kept as a view, so the caller's text must outlive this
    // object.
    RecordTable(Statements& sql, std::string_view entity_type, std::string_view scope)
        : conn_(sql), table_(table_for_entity_type(entity_type)), scope_(scope),
          scoped_(table_ == kExtensionDocuments) {}

    std::optional<std::string> read_data(std::string_view id) {
        auto data = scoped_ ? conn_.query_optional<std::optional<std::string>>(
                                  fmt::format("SELECT data FROM {} WHERE id = ?1 AND workspace_id = ?2", table_), id, scope_)
                            : conn_.query_optional<std::optional<std::string>>(
                                  fmt::format("SELECT data FROM {} WHERE id = ?1", table_), id);
        // A missing row and a NULL column both come out as nullopt, and merge_into_record leaves
        // the record alone in either case.
        return data ? *data : std::nullopt;
    }
    void write_data(std::string_view id, const std::string& data) {
        if (scoped_) {
            conn_.execute(fmt::format("UPDATE {} SET data = ?1, updated_at = ?2 WHERE id = ?3 AND workspace_id = ?4", table_),
                          data, now_or_zero(), id, scope_);
        } else {
            conn_.execute(fmt::format("UPDATE {} SET data = ?1, updated_at = ?2 WHERE id = ?3", table_), data,
                          now_or_zero(), id);
        }
    }
    // Taking the server's sequence number as well makes the record count as up to date: when a
    // pull brings this same change back, it is found stale and skipped.
    void stamp_version_and_seq(std::string_view id, std::int64_t version, std::optional<std::int64_t> server_seq) {
        if (scoped_) {
            conn_.execute(fmt::format("UPDATE {} SET version = ?1, server_seq = COALESCE(?2, server_seq) WHERE id = ?3 "
                                      "AND workspace_id = ?4",
                                      table_),
                          version, server_seq, id, scope_);
        } else {
            conn_.execute(
                fmt::format("UPDATE {} SET version = ?1, server_seq = COALESCE(?2, server_seq) WHERE id = ?3", table_),
                version, server_seq, id);
        }
    }
    // Leaves server_seq as it was on purpose, so that the server's change, which has a higher
    // number, is not taken for stale and the next pull can write it.
    void stamp_version(std::string_view id, std::int64_t version) {
        if (scoped_) {
            conn_.execute(fmt::format("UPDATE {} SET version = ?1 WHERE id = ?2 AND workspace_id = ?3", table_), version,
                          id, scope_);
        } else {
            conn_.execute(fmt::format("UPDATE {} SET version = ?1 WHERE id = ?2", table_), version, id);
        }
    }
    std::optional<std::int64_t> read_server_seq(std::string_view id) {
        auto seq = scoped_ ? conn_.query_optional<std::optional<std::int64_t>>(
                                 fmt::format("SELECT server_seq FROM {} WHERE id = ?1 AND workspace_id = ?2", table_), id,
                                 scope_)
                           : conn_.query_optional<std::optional<std::int64_t>>(
                                 fmt::format("SELECT server_seq FROM {} WHERE id = ?1", table_), id);
        return seq ? *seq : std::nullopt;
    }
    void reset_server_seq(std::string_view id) {
        if (scoped_) {
            conn_.execute(fmt::format("UPDATE {} SET server_seq = 0 WHERE id = ?1 AND workspace_id = ?2", table_), id,
                          scope_);
        } else {
            conn_.execute(fmt::format("UPDATE {} SET server_seq = 0 WHERE id = ?1", table_), id);
        }
    }

private:
    Statements& conn_;
    std::string_view table_;
    std::string_view scope_;
    bool scoped_;
};

// Writes the merged members into the stored object; true when it changed.
// A record that is gone, not JSON or not an object is left alone. Each
// merged value goes in as the cloud's text, and the stored members keep
// theirs; members are found through an index, so a wide merge stays linear
// (and holds the account database no longer).
bool merge_into_record(RecordTable& table, std::string_view id, const JsonObjectText& merged) {
    std::optional<std::string> stored_text = table.read_data(id);
    if (!stored_text) return false;
    std::optional<JsonObjectText> stored;
    try {
        stored = JsonObjectText::of(JsonText::read(*stored_text));
    } catch (const JsonParseError&) {
        return false;
    }
    if (!stored) return false;
    // Compares before writing, so a merge that brings nothing new leaves data and updated_at
    // untouched and the id out of changed_ids. With {"a":1,"b":2} stored, a merged {"b":2} answers
    // false, while {"b":3} stores a as 1 and b as 3.
    bool differs = false;
    merged.for_each([&](std::string_view name, const JsonText& value) {
        if (differs) return;
        const JsonText* current = stored->find(name);
        differs = !current || !json_text_equal(*current, value);
    });
    if (!differs) return false;
    merged.for_each([&](std::string_view name, const JsonText& value) { stored->set(name, value); });
    table.write_data(id, stored->text().text());
    return true;
}

// One accepted op; answers whether the record's data was rewritten.
bool apply_ack(Statements& sql, std::string_view scope, const OutboxEntry& row, const std::string& local_id,
               const PushAckWire& ack) {
    // The caller has checked that a version is present; without one this would be undefined
    // behaviour.
    const std::int64_t version = *ack.version;
    RecordTable table(sql, row.entity_type, scope);
    bool pending = has_pending(sql, scope, row.entity_type, local_id);
    // Merged fields that are not an object, or are an empty one, count as no merge at all.
    std::optional<JsonObjectText> merged;
    if (ack.merged_fields) merged = JsonObjectText::of(*ack.merged_fields);
    if (merged && merged->size() == 0) merged.reset();
    // True when the record now matches the server's copy: nothing was merged and no other write
    // came between. With base 4, version 5 passes, while version 7 means that 5 and 6 came from
    // elsewhere. The sum is done in 128 bits so that a base at the 64-bit maximum does not
    // overflow.
    bool clean = !merged && (!row.base_version || static_cast<__int128>(version) == static_cast<__int128>(*row.base_version) + 1);

    bool rewritten = false;
    const bool vault_record = row.entity_type == "vault_records";
    if (merged && vault_record) {
        // The vault merges its own records from the staged row.
        std::optional<std::string> payload = merged->string_member("payload");
        // Without a payload there is nothing for the vault to merge, and no row is staged; the
        // version is still stamped below.
        if (payload && !payload->empty()) {
            stage_vault_incoming(sql.connection(), local_id, "ack", false, *payload, merged->string_member("vault_id"),
                                 version, std::nullopt, now_or_zero());
        }
    } else if (merged && !pending) {
        // With a later edit queued, that edit carries the user's newer state:
        // the merge would be overwritten by it anyway.
        rewritten = merge_into_record(table, local_id, *merged);
    }

    if (clean) {
        // The counters of this one record live in vault_meta, in a row found by scope.
        if (vault_record && local_id == "__meta__") {
            update_vault_meta_counters(sql, scope, version, ack.server_seq);
        } else {
            table.stamp_version_and_seq(local_id, version, ack.server_seq);
        }
    } else {
        table.stamp_version(local_id, version);
    }
    // Later edits of the record were queued against the old version. After an acknowledgement of
    // version 5 they carry base 5, so an answer of 6 to the next push counts as the direct
    // successor.
    if (pending) {
        sql.execute(
            "UPDATE outbox SET base_version = ?1\n"
            "             WHERE workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4",
            version, scope, row.entity_type, local_id);
    }
    return rewritten;
}

// The record of a refused op goes back to the server's copy: its sequence
// number is forgotten and the cursor moved before it, so the next pull
// brings the server's version again.
void rewind_rejected_entity(Statements& sql, std::string_view scope, std::string_view entity_type,
                            std::string_view entity_id) {
    // A record with another edit queued is left alone; a pull would hold its change back anyway.
    if (has_pending(sql, scope, entity_type, entity_id)) return;
    RecordTable table(sql, entity_type, scope);
    std::optional<std::int64_t> seq = table.read_server_seq(entity_id);
    if (!seq || *seq <= 0) return;
    // Both steps are needed. With sequence number 30 and cursor 50, the cursor drops to 29 so that
    // change 30 is asked for again, and the 0 keeps is_stale from dropping it on arrival. A cursor
    // of 12 already lies before the change and stays.
    table.reset_server_seq(entity_id);
    if (read_pull_cursor(sql.connection(), scope, kCloudTarget) >= *seq) lower_pull_cursor(sql, scope, *seq - 1);
}

}  // namespace

PushResultsApplied apply_push_results(Connection& conn, std::string_view scope, const std::vector<OutboxEntry>& batch,
                                      const std::vector<PushAckWire>& acks, const CloudTarget& target) {
    Transaction tx(conn);
    // Declared after the transaction and so destroyed before it: when an exception unwinds, the
    // cached statements are gone by the time the transaction ends.
    Statements sql(conn);
    // Rows of different entity types with the same id share one queue: the
    // service acknowledges by id alone.
    std::unordered_map<std::string, std::deque<const OutboxEntry*>> queued;
    // Each id's rows keep batch order, and each acknowledgement takes the front one. If a request
    // and a collection share an id and have seq 7 and 8, the first answer settles 7 and the second
    // 8. The pointers refer to batch, which is not changed here.
    for (const auto& row : batch) queued[row.entity_id].push_back(&row);

    PushResultsApplied result;
    std::optional<std::int64_t> highest_seq;
    for (const auto& ack : acks) {
        std::string local_id = local_entity_id_for_ack(target, ack.entity_id, batch);
        auto it = queued.find(local_id);
        if (it == queued.end() || it->second.empty()) {
            log::warn(kLogTarget, "sync: ack for unknown entity {} ignored", local_id);
            continue;
        }
        const OutboxEntry& row = *it->second.front();
        it->second.pop_front();
        // A refused row leaves the queue too; its refusal is reported in the result instead. Batch
        // rows without an acknowledgement stay queued.
        delete_outbox_seq(sql, row.seq);
        ++result.removed;
        highest_seq = std::max(highest_seq.value_or(row.seq), row.seq);

        if (ack.status != "ok") {
            log::warn(kLogTarget, "sync: op rejected for {}: {}", local_id, ack.error.value_or("unknown"));
            std::optional<std::string_view> error;
            if (ack.error) error = *ack.error;
            result.refusals.push_back(rejection_message(local_id, row.entity_type, error));
            // A read-only refusal changes nothing on the server's side: the
            // local record keeps its position.
            if (ack.error != "read_only") rewind_rejected_entity(sql, scope, row.entity_type, local_id);
            continue;
        }
        // An accepted op without a version only leaves the outbox; its record is not stamped or
        // merged.
        if (ack.version && apply_ack(sql, scope, row, local_id, ack)) result.changed_ids.push_back(local_id);
    }
    // When no acknowledgement matched a row, the push state, last_push_at included, stays as it
    // was.
    if (highest_seq) record_push_ack(sql, scope, *highest_seq);
    tx.commit();
    return result;
}

std::vector<RejectedOp> park_outbox_rows(Connection& conn, const std::vector<OutboxEntry>& batch,
                                         std::int64_t http_status, std::string_view message) {
    Transaction tx(conn);
    Statements sql(conn);
    const std::int64_t now = now_or_zero();
    for (const auto& row : batch) {
        // Copies the row as the outbox holds it now, not as the batch in memory remembers it.
        std::int64_t parked = sql.execute(
            "INSERT INTO outbox_parked\n"
            "                     (seq, workspace_id, entity_type, entity_id, op, fields,\n"
            "                      base_version, created_at, parked_at, http_status, reason)\n"
            "                 SELECT seq, workspace_id, entity_type, entity_id, op, fields,\n"
            "                        base_version, created_at, ?2, ?3, ?4\n"
            "                 FROM outbox WHERE seq = ?1",
            row.seq, now, http_status, message);
        if (parked == 0) throw Error(fmt::format("park: outbox row seq {} vanished before parking", row.seq));
    }
    for (const auto& row : batch) delete_outbox_seq(sql, row.seq);

    std::vector<RejectedOp> rejected;
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& row : batch) {
        // The type is part of the key because different types can share an id. Three edits of one
        // request give a single refusal, at the place of the first.
        if (!seen.emplace(row.entity_type, row.entity_id).second) continue;
        rejected.push_back(rejection_message(row.entity_id, row.entity_type, message));
    }
    tx.commit();
    return rejected;
}

}  // namespace zolvet::sync
