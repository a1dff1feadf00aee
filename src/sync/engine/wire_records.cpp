#include "sync/engine/wire_records.h"

#include <chrono>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace zolvet::sync {
namespace {

// ---- building --------------------------------------------------------------

// "schema_items" and "schema_folders" travel as one wire type; their kind
// goes into the "set" object when the fields have that shape.
Json with_schema_kind(Json fields, std::string_view kind) {
    if (fields.is_object()) {
        auto set = fields.find("set");
        if (set != fields.end() && set->is_object()) (*set)["kind"] = kind;
    }
    return fields;
}

// ---- decoding --------------------------------------------------------------

[[noreturn]] void fail(std::string message) { throw WireDecodeError(std::move(message)); }

void check_depth(const Json& value, std::size_t level) {
    if (!value.is_structured()) return;
    if (level > kWireMaxDepth) fail(fmt::format("nesting deeper than {} levels", kWireMaxDepth));
    for (const auto& child : value) check_depth(child, level + 1);
}

[[noreturn]] void wrong_type(std::string_view key, const Json& value, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {} for `{}`", describe_json_kind(value), expected, key));
}

std::int64_t as_i64(std::string_view key, const Json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(fmt::format("invalid value: integer `{}` out of range of i64 for `{}`", u, key));
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    wrong_type(key, value, "an integer");
}

std::string as_string(std::string_view key, const Json& value) {
    if (!value.is_string()) wrong_type(key, value, "a string");
    return value.get<std::string>();
}

bool as_bool(std::string_view key, const Json& value) {
    if (!value.is_boolean()) wrong_type(key, value, "a boolean");
    return value.get<bool>();
}

Json& as_array(std::string_view key, Json& value) {
    if (!value.is_array()) wrong_type(key, value, "a sequence");
    return value;
}

// Looks members up by name; the strict reader already refused a key given
// twice, and an ordered object built by our own code cannot hold one.
class Members {
public:
    Members(Json& object, std::string_view record) : object_(object) {
        if (!object.is_object()) {
            fail(fmt::format("invalid type: {}, expected struct {}", describe_json_kind(object), record));
        }
    }

    Json* find(std::string_view key) const {
        auto it = object_.find(std::string(key));
        return it == object_.end() ? nullptr : &*it;
    }
    Json& required(std::string_view key) const {
        Json* v = find(key);
        if (!v) fail(fmt::format("missing field `{}`", key));
        return *v;
    }
    // Absent or null: not given.
    Json* optional(std::string_view key) const {
        Json* v = find(key);
        return v && !v->is_null() ? v : nullptr;
    }

private:
    Json& object_;
};

// Payload members are moved out of `value`, which the caller drops.
PushAckWire ack_from(Json& value) {
    Members m(value, "PushAckWire");
    PushAckWire ack;
    ack.entity_id = as_string("entity_id", m.required("entity_id"));
    ack.status = as_string("status", m.required("status"));
    if (auto* v = m.optional("version")) ack.version = as_i64("version", *v);
    if (auto* v = m.optional("server_seq")) ack.server_seq = as_i64("server_seq", *v);
    if (auto* v = m.optional("merged_fields")) ack.merged_fields = std::move(*v);
    if (auto* v = m.optional("error")) ack.error = as_string("error", *v);
    if (auto* v = m.optional("clock_skew_ms")) ack.clock_skew_ms = as_i64("clock_skew_ms", *v);
    return ack;
}

RemoteChange change_from(Json& value) {
    Members m(value, "RemoteChange");
    RemoteChange change;
    change.entity_type = as_string("entity_type", m.required("entity_type"));
    change.entity_id = as_string("entity_id", m.required("entity_id"));
    if (auto* v = m.find("deleted")) change.deleted = as_bool("deleted", *v);
    if (auto* v = m.find("version")) change.version = as_i64("version", *v);
    if (auto* v = m.optional("server_seq")) change.server_seq = as_i64("server_seq", *v);
    if (auto* v = m.find("updated_at")) change.updated_at = as_i64("updated_at", *v);
    if (auto* v = m.find("data")) change.data = std::move(*v);
    return change;
}

Json parse_document(std::string_view body) {
    try {
        // A record's data is any JSON value: a number beyond 64 bits there
        // (a JavaScript service writes 1e20 that way) must not fail the whole
        // page. The typed members still accept integers only.
        StrictLimits limits{kWireMaxDepth};
        limits.wide_integers_as_floats = true;
        return parse_strict(body, limits);
    } catch (const JsonParseError& e) {
        fail(e.what());
    }
}

}  // namespace

Json push_body(std::string_view client_id, Json ops, AtomicPush atomic) {
    Json body = Json::object();
    body["client_id"] = client_id;
    body["ops"] = std::move(ops);
    if (atomic == AtomicPush::Yes) body["atomic"] = true;
    return body;
}

Json wire_op(std::string_view cloud_workspace_uid, const OutboxEntry& row, std::int64_t now_ms) {
    std::string entity_type = row.entity_type;
    std::string entity_id = row.entity_id;
    Json fields = row.fields;
    if (row.entity_type == "schema_items") {
        entity_type = "schema_nodes";
        fields = with_schema_kind(std::move(fields), "item");
    } else if (row.entity_type == "schema_folders") {
        entity_type = "schema_nodes";
        fields = with_schema_kind(std::move(fields), "folder");
    } else if (row.entity_type == "workspaces") {
        // The cloud knows the workspace record by its own uid.
        entity_id = cloud_workspace_uid;
    }
    Json op = Json::object();
    op["entity_type"] = entity_type;
    op["entity_id"] = entity_id;
    op["op"] = row.op;
    op["fields"] = std::move(fields);
    op["base_version"] = row.base_version ? Json(*row.base_version) : Json(nullptr);
    op["updated_at"] = row.created_at;
    op["client_now_ms"] = now_ms;
    return op;
}

std::int64_t client_now_ms() {
    using namespace std::chrono;
    auto since_epoch = system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return duration_cast<milliseconds>(since_epoch).count();
}

PushResponse decode_push_response(std::string_view body) {
    Json doc = parse_document(body);
    Members m(doc, "PushResponse");
    PushResponse reply;
    for (auto& element : as_array("results", m.required("results"))) reply.results.push_back(ack_from(element));
    if (auto* v = m.find("max_seq")) reply.max_seq = as_i64("max_seq", *v);
    if (auto* v = m.optional("atomic_rejected")) reply.atomic_rejected = as_bool("atomic_rejected", *v);
    return reply;
}

PullResponse decode_pull_response(std::string_view body) {
    Json doc = parse_document(body);
    Members m(doc, "PullResponse");
    PullResponse reply;
    auto& changes = as_array("changes", m.required("changes"));
    reply.changes.reserve(changes.size());
    for (auto& element : changes) reply.changes.push_back(change_from(element));
    if (auto* v = m.find("max_seq")) reply.max_seq = as_i64("max_seq", *v);
    if (auto* v = m.find("has_more")) reply.has_more = as_bool("has_more", *v);
    if (auto* v = m.optional("passkey_records")) reply.passkey_records = as_bool("passkey_records", *v);
    return reply;
}

Json decode_json_document(std::string_view body) { return parse_document(body); }

RemoteChange remote_change_from_json(const Json& value) {
    check_depth(value, 1);
    Json copy = value;
    return change_from(copy);
}

std::vector<RemoteChange> remote_changes_from_json(const Json& value) {
    check_depth(value, 1);
    Json copy = value;
    std::vector<RemoteChange> changes;
    for (auto& element : as_array("changes", copy)) changes.push_back(change_from(element));
    return changes;
}

}  // namespace zolvet::sync
