// The outbox operations of extension records: what a record change queues
// for the sync engine (payload, base version, size cap), and the save
// outcome every record save reports. Called by the record store inside its
// transaction, and by the sync engine when it moves records to the cloud.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace zolvet::sync {

class Connection;

// One extension record as the interface hands it in.
struct RecordInput {
    std::string id;
    std::string record_type;
    std::optional<std::string> parent_id;  // absent: top-level
    std::optional<std::string> sort_key;   // absent: keep the stored key, or "V" for a new record
    Json data;                             // any JSON value
};

// Largest `fields` text of one queued record operation, in bytes.
inline constexpr std::uint64_t kRecordOpCap = 250000;

// The scopes whose records never leave this device.
inline constexpr std::string_view kDeviceScopePrefix = "device:";
inline bool is_device_scope(std::string_view scope_id) { return scope_id.starts_with(kDeviceScopePrefix); }

enum class SaveStatus { Queued, Unchanged, LocalOnly, TooLarge };

struct SaveOutcome {
    SaveStatus status = SaveStatus::Queued;
    std::uint64_t bytes = 0;  // TooLarge only
    std::uint64_t cap = 0;    // TooLarge only

    static SaveOutcome queued() { return {SaveStatus::Queued, 0, 0}; }
    static SaveOutcome unchanged() { return {SaveStatus::Unchanged, 0, 0}; }
    static SaveOutcome local_only() { return {SaveStatus::LocalOnly, 0, 0}; }
    static SaveOutcome too_large(std::uint64_t bytes) { return {SaveStatus::TooLarge, bytes, kRecordOpCap}; }

    // {"status": ...} plus "bytes" and "cap" for too_large.
    Json to_json() const;
    // Appends the members of to_json() to `target` (used after "id" in set results).
    void append_to(Json& target) const;
};

struct ScopeSyncResult {
    std::uint64_t changed = 0;
    std::vector<std::pair<std::string, SaveOutcome>> results;  // (record id, outcome), saves that changed something

    // {"changed": n, "results": [{"id": ..., "status": ...}, ...]}
    Json to_json() const;
};

// The full field map of a record: its data object (or an empty object) with
// "extension_id", "record_type", "parent_uid" (when it has a parent) and
// "sort_key" (when it has one) set into it.
Json record_wire_fields(std::string_view extension_id, const RecordInput& record);

// What changed between a stored record and the new one: the members of the
// new data that differ (only when both sides are objects), "record_type"
// always, "parent_uid" and "sort_key" when they changed.
Json record_change_set(const Json& stored_data, const std::optional<std::string>& stored_parent,
                       const std::optional<std::string>& stored_sort_key, const RecordInput& record);

enum class RecordOp { Upsert, Delete };

// Appends one outbox row for the record on the caller's connection, inside
// the caller's transaction. Device scopes answer local_only and write
// nothing; a payload over the cap answers too_large, logs, writes nothing.
// `fields` is unused for Delete. A database failure throws Error(its message).
SaveOutcome queue_record_op(Connection& conn, std::string_view scope_id, std::string_view record_id, RecordOp op,
                            const Json& fields, std::optional<std::int64_t> base_version);

// The `fields` text an operation would store: {"set": fields, "unset": []} or null.
std::string record_op_payload(RecordOp op, const Json& fields);

}  // namespace zolvet::sync
