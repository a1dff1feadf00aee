/*
 * Writes workspace changes as outbox rows and keeps an in-memory tally of those too large to
 * queue. append checks the depth of "set", then the length of the serialised fields, and then
 * inserts; append_outbox_entry is the same path with an appender made for one call. Oversized
 * changes end in a map shared through tally() and read back by the oversized_changes functions.
 * That map has its own mutex and lives in the process, so it starts empty after a restart.
 */
#include "sync/workspace/outbox.h"

#include <mutex>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "sync/db/sqlite.h"
#include "sync/db/wire_depth.h"
#include "sync/workspace/workspace_rows.h"

namespace zolvet::sync {
namespace {

constexpr std::string_view kLogTarget = "zolvet::sync::store";

struct OversizedTally {
    std::mutex mu;  // guards by_scope
    std::map<std::string, OversizedChanges> by_scope;
};

OversizedTally& tally() {
    static OversizedTally t;
    return t;
}

void count_oversized(std::string_view workspace_id, std::string_view entity_type, std::string_view entity_id,
                     std::size_t bytes) {
    auto& t = tally();
    std::lock_guard<std::mutex> lock(t.mu);
    auto& entry = t.by_scope[std::string(workspace_id)];
    // The count grows with every refusal, while the last_ members describe just the newest one.
    entry.count += 1;
    entry.last_entity_type = entity_type;
    entry.last_entity_id = entity_id;
    entry.last_bytes = bytes;
}

}  // namespace

void OutboxAppender::append(std::string_view workspace_id, std::string_view entity_type, std::string_view entity_id,
                            std::string_view op, const Json& fields, std::optional<std::int64_t> base_version) {
    // What the cloud keeps, and gives back under "data", is the "set" object
    // merged over the members it held, each of them checked when queued.
    // Thrown, the save fails whole: its row is not written without its op.
    if (fields.is_object()) {
        if (auto set = fields.find("set"); set != fields.end()) refuse_too_deep_record_data(*set);
    }
    const std::string text = compact_json(fields);
    // Measured on the serialised bytes: 250,000 is still queued and 250,001 is refused. Returning
    // without a throw lets the caller's row write stand.
    if (text.size() > kOutboxFieldsCap) {
        log::error(kLogTarget,
                   "sync: {}/{}/{} outbox op is {} bytes, over the 250000-byte per-op cap \u2014 not queued. The "
                   "local row is unaffected; the rest of this workspace's outbox keeps draining.",
                   workspace_id, entity_type, entity_id, text.size());
        count_oversized(workspace_id, entity_type, entity_id, text.size());
        return;
    }
    try {
        if (!insert_) {
            insert_.emplace(conn_.prepare(
                "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
        } else {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the kept insert is reset before reuse.
            insert_->reset();
        }
        Statement& st = *insert_;
        st.bind(1, workspace_id);
        st.bind(2, entity_type);
        st.bind(3, entity_id);
        st.bind(4, op);
        st.bind(5, text);
        st.bind(6, base_version);
        st.bind(7, std::max<std::int64_t>(now_ms(), 0));
        st.run();
    } catch (const SqliteError& e) {
        throw Error("outbox append failed: " + e.text());
    }
}

void append_outbox_entry(Connection& conn, std::string_view workspace_id, std::string_view entity_type,
                         std::string_view entity_id, std::string_view op, const Json& fields,
                         std::optional<std::int64_t> base_version) {
    OutboxAppender(conn).append(workspace_id, entity_type, entity_id, op, fields, base_version);
}

Json field_delta(const std::optional<Json>& old_value, const Json& new_value) {
    Json out = Json::object();
    if (!new_value.is_object()) {
        // A value that is not an object has no members to compare, so it travels whole under
        // "__value".
        out["set"] = Json::object({{"__value", new_value}});
        out["unset"] = Json::array();
        return out;
    }
    if (!old_value || !old_value->is_object()) {
        out["set"] = new_value;
        out["unset"] = Json::array();
        return out;
    }
    // From {"a":1,"b":2} to {"a":1,"c":3} gives set {"c":3} and unset ["b"]. A member whose new
    // value is null goes into set, because unset lists keys missing from the new object. Equal
    // objects give two empty parts.
    Json set = Json::object();
    for (auto it = new_value.begin(); it != new_value.end(); ++it) {
        auto old_it = old_value->find(it.key());
        if (old_it == old_value->end() || !json_equal(*old_it, it.value())) set[it.key()] = it.value();
    }
    Json unset = Json::array();
    for (auto it = old_value->begin(); it != old_value->end(); ++it) {
        if (!new_value.contains(it.key())) unset.push_back(it.key());
    }
    out["set"] = std::move(set);
    out["unset"] = std::move(unset);
    return out;
}

OversizedChanges oversized_changes(std::string_view workspace_id) {
    auto& t = tally();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.by_scope.find(std::string(workspace_id));
    return it == t.by_scope.end() ? OversizedChanges{} : it->second;
}

std::map<std::string, OversizedChanges> oversized_changes_all() {
    auto& t = tally();
    std::lock_guard<std::mutex> lock(t.mu);
    // The copy is made while the lock is held, so the caller can walk it without the mutex.
    return t.by_scope;
}

void reset_oversized_changes_for_test() {
    auto& t = tally();
    std::lock_guard<std::mutex> lock(t.mu);
    t.by_scope.clear();
}

}  // namespace zolvet::sync
