/*
 * Turns a record change into a row of the outbox table and reports what became of it. A caller
 * builds either the full field map or the reduced change set and hands it to queue_record_op,
 * which turns away device scopes, wraps and measures the text, and only then inserts. The insert
 * opens no transaction of its own, so the queued row stands or falls with the caller's record
 * write. The outcome travels back as a SaveOutcome, which is laid out as JSON alone or inside a
 * set result.
 */
#include "sync/records/records_outbox.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "sync/db/sqlite.h"
#include "sync/db/wire_depth.h"

namespace zolvet::sync {
namespace {

constexpr std::string_view kLogTarget = "zolvet::sync::records";

std::string_view status_text(SaveStatus s) {
    switch (s) {
        case SaveStatus::Queued: return "queued";
        case SaveStatus::Unchanged: return "unchanged";
        case SaveStatus::LocalOnly: return "local_only";
        case SaveStatus::TooLarge: return "too_large";
    }
    return "queued";
}

}  // namespace

void SaveOutcome::append_to(Json& target) const {
    target["status"] = std::string(status_text(status));
    if (status == SaveStatus::TooLarge) {
        target["bytes"] = bytes;
        target["cap"] = cap;
    }
}

Json SaveOutcome::to_json() const {
    Json out = Json::object();
    append_to(out);
    return out;
}

Json ScopeSyncResult::to_json() const {
    Json out = Json::object();
    out["changed"] = changed;
    Json list = Json::array();
    for (const auto& [id, outcome] : results) {
        Json entry = Json::object();
        entry["id"] = id;
        outcome.append_to(entry);
        list.push_back(std::move(entry));
    }
    out["results"] = std::move(list);
    return out;
}

Json record_wire_fields(std::string_view extension_id, const RecordInput& record) {
    // ordered_json's operator[] replaces a member in place and appends a new one.
    Json fields = record.data.is_object() ? record.data : Json::object();
    // Set after the data is copied, so a data member named extension_id or record_type gives way
    // to the record's own value.
    fields["extension_id"] = std::string(extension_id);
    fields["record_type"] = record.record_type;
    if (record.parent_id) fields["parent_uid"] = *record.parent_id;
    if (record.sort_key) fields["sort_key"] = *record.sort_key;
    return fields;
}

Json record_change_set(const Json& stored_data, const std::optional<std::string>& stored_parent,
                       const std::optional<std::string>& stored_sort_key, const RecordInput& record) {
    Json set = Json::object();
    if (stored_data.is_object() && record.data.is_object()) {
        // A member is sent when the stored data lacks it or holds another value: stored
        // {"a":1,"b":2} against new {"a":1,"b":3,"c":4} gives b and c.
        for (auto it = record.data.begin(); it != record.data.end(); ++it) {
            auto old = stored_data.find(it.key());
            if (old == stored_data.end() || !json_equal(*old, it.value())) set[it.key()] = it.value();
        }
    }
    set["record_type"] = record.record_type;
    // A stored parent that is now absent is sent as an explicit null, because leaving the member
    // out means "not changed". No parent on either side sends nothing.
    if (!record.parent_id) {
        if (stored_parent) set["parent_uid"] = nullptr;
    } else if (!stored_parent || *stored_parent != *record.parent_id) {
        set["parent_uid"] = *record.parent_id;
    }
    // An absent sort key means "keep the stored one", so it is never a change.
    if (record.sort_key && (!stored_sort_key || *stored_sort_key != *record.sort_key)) {
        set["sort_key"] = *record.sort_key;
    }
    return set;
}

std::string record_op_payload(RecordOp op, const Json& fields) {
    // This is the JSON text null, four characters, not an SQL NULL.
    if (op == RecordOp::Delete) return "null";
    Json payload = Json::object();
    payload["set"] = fields;
    payload["unset"] = Json::array();
    return to_compact(payload);
}

SaveOutcome queue_record_op(Connection& conn, std::string_view scope_id, std::string_view record_id, RecordOp op,
                            const Json& fields, std::optional<std::int64_t> base_version) {
    if (is_device_scope(scope_id)) return SaveOutcome::local_only();
    refuse_too_deep_record_data(fields);
    std::string payload = record_op_payload(op, fields);
    // Exactly 250000 bytes still goes into the queue. Going over is returned, not thrown, so the
    // caller can commit the local row.
    if (payload.size() > kRecordOpCap) {
        log::error(kLogTarget,
                   "sync: {}/extension_documents/{} outbox op is {} bytes, over the {}-byte per-op cap \u2014 not queued. "
                   "The local row is unaffected; the rest of this workspace's outbox keeps draining.",
                   scope_id, record_id, payload.size(), kRecordOpCap);
        return SaveOutcome::too_large(payload.size());
    }
    Statement st = conn.prepare(
        "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at)\n"
        "         VALUES (?1, 'extension_documents', ?2, ?3, ?4, ?5, ?6)");
    st.bind(1, scope_id);
    st.bind(2, record_id);
    st.bind(3, std::string_view(op == RecordOp::Upsert ? "upsert" : "delete"));
    st.bind(4, payload);
    // The version the row had before this change; a newly inserted record passes none.
    st.bind(5, base_version);
    // A clock set before 1970 is stored as 0.
    st.bind(6, std::max<std::int64_t>(now_ms(), 0));
    st.run();
    return SaveOutcome::queued();
}

}  // namespace zolvet::sync
