/*
 * Writes extension records so that a changed row gets a higher version and is passed to the outbox
 * in the same transaction. upsert_record is the core: it reads the stored row, then inserts, skips
 * or updates. cas_upsert_record puts a revision check in front of it, and sync_scope_records runs
 * it over a list and then tombstones the members left out. A deletion only sets a flag and keeps
 * the row, so a later save of the same id finds it and brings it back.
 */
#include "sync/records/records_store.h"

#include <openssl/sha.h>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_canonical.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {
namespace {

std::int64_t now_or_zero() { return std::max<std::int64_t>(now_ms(), 0); }

// Unreadable stored text becomes null. It then differs from new data other than null, so the next
// save replaces it.
Json parse_or_null(std::string_view text) {
    auto parsed = try_parse_strict(text, kStoredValueLimits);
    return parsed ? std::move(*parsed) : Json(nullptr);
}

// The row as it stood before the save; its version becomes the base version of the queued
// operation.
struct StoredRecord {
    std::string data;
    std::int64_t version = 0;
    std::optional<std::string> parent_id;
    std::optional<std::string> sort_key;
    bool deleted = false;
};

// Tombstones are returned too, marked by the flag. An id held by another scope or extension reads
// as absent.
std::optional<StoredRecord> read_stored(Connection& conn, std::string_view workspace_id, std::string_view extension_id,
                                        std::string_view id) {
    Statement st = conn.prepare(
        "SELECT data, version, parent_id, sort_key, deleted FROM extension_documents\n"
        "         WHERE id = ?1 AND workspace_id = ?2 AND extension_id = ?3");
    st.bind(1, id);
    st.bind(2, workspace_id);
    st.bind(3, extension_id);
    if (!st.step()) return std::nullopt;
    StoredRecord row;
    row.data = st.column_text(0);
    row.version = st.column_int64(1);
    row.parent_id = st.get<std::optional<std::string>>(2);
    row.sort_key = st.get<std::optional<std::string>>(3);
    row.deleted = st.column_int64(4) != 0;
    return row;
}

// True when the parent, an explicitly given sort key or the type differs from the stored row.
bool placement_changes(Connection& conn, const RecordInput& record) {
    // IS NOT treats null as a value: null against null is 0 and null against 'a' is 1, where !=
    // would yield null. With no sort key given, the second term is false.
    Statement st = conn.prepare(
        "SELECT (parent_id IS NOT ?1) OR (?2 IS NOT NULL AND sort_key != ?2) OR (record_type != ?3)\n"
        "         FROM extension_documents WHERE id = ?4");
    st.bind(1, record.parent_id);
    st.bind(2, record.sort_key);
    st.bind(3, record.record_type);
    st.bind(4, record.id);
    if (!st.step()) return true;
    return st.column_int64(0) != 0;
}

// The insert's conflict clause updated nothing: the id is taken by a record of
// another scope, or of another extension in this scope.
[[noreturn]] void refuse_taken_id(Connection& conn, std::string_view workspace_id, const std::string& id) {
    Statement st = conn.prepare("SELECT workspace_id FROM extension_documents WHERE id = ?1");
    st.bind(1, id);
    // The same scope leaves the extension as the only thing that can have differed.
    if (st.step() && st.column_text(0) == workspace_id) throw Error("extension_mismatch:" + id);
    throw Error("scope_mismatch:" + id);
}

SaveOutcome insert_new(Connection& conn, std::string_view workspace_id, std::string_view extension_id,
                       const RecordInput& record, const std::string& data_text) {
    // The conflict clause also compares the extension: an id of another
    // extension in the same scope must never be rewritten by this save.
    Statement st = conn.prepare(
        "INSERT INTO extension_documents\n"
        "         (id, workspace_id, extension_id, record_type, parent_id, data, sort_key, updated_at, version, deleted, server_seq)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, 0, NULL)\n"
        "         ON CONFLICT(id) DO UPDATE SET\n"
        "         record_type = excluded.record_type, parent_id = excluded.parent_id,\n"
        "         data = excluded.data, sort_key = excluded.sort_key,\n"
        "         updated_at = excluded.updated_at, deleted = 0,\n"
        "         version = extension_documents.version + 1\n"
        "         WHERE extension_documents.workspace_id = excluded.workspace_id\n"
        "         AND extension_documents.extension_id = excluded.extension_id");
    st.bind(1, record.id);
    st.bind(2, workspace_id);
    st.bind(3, extension_id);
    st.bind(4, record.record_type);
    st.bind(5, record.parent_id);
    st.bind(6, data_text);
    // A new row has no stored key to keep, unlike the COALESCE in upsert_record.
    st.bind(7, record.sort_key ? std::string_view(*record.sort_key) : kDefaultSortKey);
    st.bind(8, now_or_zero());
    st.run();
    // Zero rows means the id exists but the WHERE of the conflict clause rejected it. Read this
    // before another write on the connection replaces the count.
    if (conn.changes() == 0) refuse_taken_id(conn, workspace_id, record.id);
    return queue_record_op(conn, workspace_id, record.id, RecordOp::Upsert, record_wire_fields(extension_id, record),
                           std::nullopt);
}

// Matches on the id alone, so callers must first have selected the row by scope and extension. The
// data stays in the row.
void write_tombstone(Connection& conn, std::string_view id) {
    Statement st = conn.prepare("UPDATE extension_documents SET deleted = 1, updated_at = ?1, version = version + 1 WHERE id = ?2");
    st.bind(1, now_or_zero());
    st.bind(2, id);
    st.run();
}

}  // namespace

std::string record_rev(const Json& value) {
    std::string canonical = canonical_json(value);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), digest);
    std::string hex;
    hex.reserve(16);
    // The first 8 digest bytes give 16 characters; the zero padding keeps a byte of 10 as "0a".
    // Revisions are compared as text, so another length or letter case would make those held by
    // callers conflict.
    for (int i = 0; i < 8; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
    return hex;
}

SaveOutcome upsert_record(Connection& conn, std::string_view workspace_id, std::string_view extension_id,
                          const RecordInput& record) {
    std::optional<StoredRecord> stored = read_stored(conn, workspace_id, extension_id, record.id);
    std::string data_text = to_compact(record.data);
    // This also covers an id held elsewhere; the conflict clause in insert_new tells the two cases
    // apart.
    if (!stored) return insert_new(conn, workspace_id, extension_id, record, data_text);

    Json stored_data = parse_or_null(stored->data);
    bool same_data = json_equal(stored_data, record.data);
    // A tombstone saved again with equal content comes back to life: the
    // user saved it, so it must not stay deleted.
    if (same_data && !stored->deleted && !placement_changes(conn, record)) return SaveOutcome::unchanged();

    // For a revived record with equal data the change set would hold little more than the record
    // type, so the full field map is sent instead.
    Json fields = same_data && stored->deleted
                      ? record_wire_fields(extension_id, record)
                      : record_change_set(stored_data, stored->parent_id, stored->sort_key, record);
    // An absent sort key keeps the stored one, but an absent parent overwrites it with null, since
    // that means top level.
    Statement st = conn.prepare(
        "UPDATE extension_documents SET record_type = ?1, parent_id = ?2, data = ?3,\n"
        "         sort_key = COALESCE(?4, sort_key), updated_at = ?5, version = version + 1, deleted = 0\n"
        "         WHERE id = ?6");
    st.bind(1, record.record_type);
    st.bind(2, record.parent_id);
    st.bind(3, data_text);
    st.bind(4, record.sort_key);
    st.bind(5, now_or_zero());
    st.bind(6, record.id);
    st.run();
    // The version read before the update is the base: a row going from 4 to 5 is queued with 4.
    return queue_record_op(conn, workspace_id, record.id, RecordOp::Upsert, fields, stored->version);
}

std::string cas_upsert_record(Connection& conn, std::string_view workspace_id, std::string_view extension_id,
                              const RecordInput& record, const std::optional<std::string>& expected_rev) {
    // Measures the full field map, not the change set. A record over the cap is refused even when
    // a single small member changed.
    std::string payload = record_op_payload(RecordOp::Upsert, record_wire_fields(extension_id, record));
    if (payload.size() > kRecordOpCap) throw Error(fmt::format("too_large:{}:{}", payload.size(), kRecordOpCap));

    // The revision check and the save share one transaction, so the row that was compared is the
    // row that gets written.
    JoinedTransaction tx(conn);
    // Without an expected revision the save goes ahead over a live row, a tombstone or nothing.
    // With one, a missing or deleted record is a conflict and is not created.
    if (expected_rev) {
        Statement st = conn.prepare(
            "SELECT data FROM extension_documents\n"
            "         WHERE id = ?1 AND workspace_id = ?2 AND extension_id = ?3 AND deleted = 0");
        st.bind(1, record.id);
        st.bind(2, workspace_id);
        st.bind(3, extension_id);
        if (!st.step()) throw Error("conflict:");
        auto stored = try_parse_strict(st.column_text(0), kStoredValueLimits);
        if (!stored) throw Error("conflict:");
        std::string current = record_rev(*stored);
        if (current != *expected_rev) throw Error("conflict:" + current);
    }
    upsert_record(conn, workspace_id, extension_id, record);
    tx.commit();
    // The caller can pass this as the expected revision of its next save.
    return record_rev(record.data);
}

void delete_record(Connection& conn, std::string_view workspace_id, std::string_view extension_id,
                   std::string_view record_id) {
    JoinedTransaction tx(conn);
    Statement st = conn.prepare(
        "SELECT version FROM extension_documents\n"
        "         WHERE id = ?1 AND workspace_id = ?2 AND extension_id = ?3 AND deleted = 0");
    st.bind(1, record_id);
    st.bind(2, workspace_id);
    st.bind(3, extension_id);
    // A record that is missing or already deleted is no error; nothing is written or queued.
    if (st.step()) {
        std::int64_t version = st.column_int64(0);
        // Ends the read before the same row is updated; the version has already been copied out.
        st.reset();
        write_tombstone(conn, record_id);
        queue_record_op(conn, workspace_id, record_id, RecordOp::Delete, Json(nullptr), version);
    }
    tx.commit();
}

ScopeSyncResult sync_scope_records(Connection& conn, std::string_view workspace_id, std::string_view extension_id,
                                   std::string_view set_id, const std::vector<RecordInput>& records) {
    ScopeSyncResult result;
    Transaction tx(conn);
    std::unordered_set<std::string> kept;
    for (const auto& record : records) {
        // Noted whatever the outcome, so an unchanged record is also spared by the tombstone pass
        // below.
        kept.insert(record.id);
        SaveOutcome outcome = upsert_record(conn, workspace_id, extension_id, record);
        // LocalOnly and TooLarge count as changes, because the local row was written even though
        // nothing was queued.
        if (outcome.status != SaveStatus::Unchanged) {
            ++result.changed;
            result.results.emplace_back(record.id, outcome);
        }
    }

    // Read after the saves, so membership follows the new data. The list is completed before any
    // tombstone is written, so the table is not updated under a running SELECT.
    std::vector<std::pair<std::string, std::int64_t>> members;
    {
        Statement st = conn.prepare(
            "SELECT id, version FROM extension_documents\n"
            "         WHERE workspace_id = ?1 AND extension_id = ?2 AND deleted = 0\n"
            "         AND (id = ?3 OR CASE WHEN json_valid(data) THEN json_extract(data, '$.scope_id') END = ?3)");
        st.bind(1, workspace_id);
        st.bind(2, extension_id);
        st.bind(3, set_id);
        while (st.step()) members.emplace_back(st.column_text(0), st.column_int64(1));
    }
    for (const auto& [id, version] : members) {
        // With r, a and b live and only r and a in the list, b is tombstoned. An empty list
        // tombstones the whole set.
        if (kept.contains(id)) continue;
        write_tombstone(conn, id);
        queue_record_op(conn, workspace_id, id, RecordOp::Delete, Json(nullptr), version);
        // Deletions raise the count but get no entry in results, so changed can be larger than the
        // list.
        ++result.changed;
    }
    tx.commit();
    return result;
}

}  // namespace zolvet::sync
