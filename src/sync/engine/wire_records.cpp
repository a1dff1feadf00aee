/*
 * Translates between the engine's records and the JSON of the sync service. Outgoing outbox rows
 * become wire operations, which are gathered into a push body. Incoming replies are read in one
 * pass through a text cursor, and the same member readers also serve changes that already exist as
 * a tree, so both routes apply the same field rules. Unknown members are skipped, while missing
 * required ones, wrong types and broken JSON all end in WireDecodeError. Payloads such as a
 * change's data stay as JSON text and are not turned into a tree.
 */
#include "sync/engine/wire_records.h"

#include <algorithm>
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
    // Fields without an object under "set" pass through unchanged; a "kind" already present there
    // is overwritten.
    if (fields.is_object()) {
        auto set = fields.find("set");
        if (set != fields.end() && set->is_object()) (*set)["kind"] = kind;
    }
    return fields;
}

// ---- decoding --------------------------------------------------------------

[[noreturn]] void fail(std::string message) { throw WireDecodeError(std::move(message)); }

// Only arrays and objects count as levels, and the outermost is level 1. The check comes before
// the descent, so recursion ends one level past the limit however deep the tree goes.
void check_depth(const Json& value, std::size_t level) {
    if (!value.is_structured()) return;
    if (level > kWireMaxDepth) fail(fmt::format("nesting deeper than {} levels", kWireMaxDepth));
    for (const auto& child : value) check_depth(child, level + 1);
}

[[noreturn]] void wrong_type(std::string_view key, const Json& value, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {} for `{}`", describe_json_kind(value), expected, key));
}

std::int64_t as_i64(std::string_view key, const Json& value) {
    // Unsigned values are tested first because the library's integer test accepts them too, and
    // reading 9223372036854775808 as signed would wrap to a negative number. A floating-point
    // value such as 3.0 is no integer here and fails as a wrong type.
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

const Json& as_array(std::string_view key, const Json& value) {
    if (!value.is_array()) wrong_type(key, value, "a sequence");
    return value;
}

// A member's value, read from a reply's text (each byte once) or from a
// tree: as a tree where a typed member is wanted, as text for a payload.
class TextMember {
public:
    // Reading moves the cursor, so exactly one of json, text or skip must be called for each
    // member; a second call would consume what follows.
    explicit TextMember(JsonTextCursor& cursor) : cursor_(cursor) {}
    Json json() { return cursor_.take().to_json(); }
    JsonText text() { return cursor_.take(); }
    void skip() { cursor_.skip(); }

private:
    JsonTextCursor& cursor_;
};

class TreeMember {
public:
    // Holds a reference, so the tree must outlive the reader. Skipping needs no work because a
    // tree has no position to advance.
    explicit TreeMember(const Json& value) : value_(value) {}
    const Json& json() { return value_; }
    JsonText text() { return JsonText::of(value_); }
    void skip() {}

private:
    const Json& value_;
};

// Records which required members were present, since an empty text in the record could equally
// have been sent as "".
struct AckSeen {
    bool entity_id = false;
    bool status = false;
};

template <class Member>
void read_ack_member(PushAckWire& ack, AckSeen& seen, std::string_view key, Member member) {
    if (key == "entity_id") {
        ack.entity_id = as_string(key, member.json());
        seen.entity_id = true;
    } else if (key == "status") {
        ack.status = as_string(key, member.json());
        seen.status = true;
    } else if (key == "version" || key == "server_seq" || key == "clock_skew_ms") {
        // For a text member this reference extends the life of the returned temporary; for a tree
        // member it points into the tree without a copy.
        const Json& value = member.json();
        if (value.is_null()) return;  // not given
        std::int64_t number = as_i64(key, value);
        if (key == "version") {
            ack.version = number;
        } else if (key == "server_seq") {
            ack.server_seq = number;
        } else {
            ack.clock_skew_ms = number;
        }
    } else if (key == "error") {
        const Json& value = member.json();
        if (!value.is_null()) ack.error = as_string(key, value);
    } else if (key == "merged_fields") {
        JsonText value = member.text();
        // An explicit null is treated like an absent member, so the field keeps its default.
        if (!value.is_null()) ack.merged_fields = std::move(value);
    } else {
        member.skip();
    }
}

void check_ack(const AckSeen& seen) {
    if (!seen.entity_id) fail("missing field `entity_id`");
    if (!seen.status) fail("missing field `status`");
}

struct ChangeSeen {
    bool entity_type = false;
    bool entity_id = false;
};

// Only server_seq tolerates null here. A null for deleted, version or updated_at is a wrong type,
// though leaving those members out keeps their defaults.
template <class Member>
void read_change_member(RemoteChange& change, ChangeSeen& seen, std::string_view key, Member member) {
    if (key == "entity_type") {
        change.entity_type = as_string(key, member.json());
        seen.entity_type = true;
    } else if (key == "entity_id") {
        change.entity_id = as_string(key, member.json());
        seen.entity_id = true;
    } else if (key == "deleted") {
        change.deleted = as_bool(key, member.json());
    } else if (key == "version") {
        change.version = as_i64(key, member.json());
    } else if (key == "server_seq") {
        const Json& value = member.json();
        if (!value.is_null()) change.server_seq = as_i64(key, value);
    } else if (key == "updated_at") {
        change.updated_at = as_i64(key, member.json());
    } else if (key == "data") {
        // Taken as it stands, null included, without a check of its shape.
        change.data = member.text();
    } else {
        member.skip();
    }
}

void check_change(const ChangeSeen& seen) {
    if (!seen.entity_type) fail("missing field `entity_type`");
    if (!seen.entity_id) fail("missing field `entity_id`");
}

[[noreturn]] void not_a_struct(const Json& value, std::string_view record) {
    fail(fmt::format("invalid type: {}, expected struct {}", describe_json_kind(value), record));
}

// Enters the object at the cursor, or fails naming the record it should be.
void enter_struct(JsonTextCursor& cursor, std::string_view record) {
    // On a mismatch the value is consumed only so that its kind can be named in the error.
    if (cursor.peek() != '{') not_a_struct(cursor.take().to_json(), record);
    cursor.enter_object();
}

void enter_sequence(JsonTextCursor& cursor, std::string_view key) {
    if (cursor.peek() != '[') wrong_type(key, cursor.take().to_json(), "a sequence");
    cursor.enter_array();
}

PushAckWire ack_from_text(JsonTextCursor& cursor) {
    enter_struct(cursor, "PushAckWire");
    // The record is filled in whatever order the members arrive, which is why required ones are
    // checked only after the loop.
    PushAckWire ack;
    AckSeen seen;
    std::string key;
    while (cursor.next_member(key)) read_ack_member(ack, seen, key, TextMember(cursor));
    check_ack(seen);
    return ack;
}

RemoteChange change_from_text(JsonTextCursor& cursor) {
    enter_struct(cursor, "RemoteChange");
    RemoteChange change;
    ChangeSeen seen;
    std::string key;
    while (cursor.next_member(key)) read_change_member(change, seen, key, TextMember(cursor));
    check_change(seen);
    return change;
}

// Counterpart of the text route for a parsed tree. It does not check nesting itself, so its
// callers run check_depth first.
RemoteChange change_from_tree(const Json& value) {
    if (!value.is_object()) not_a_struct(value, "RemoteChange");
    RemoteChange change;
    ChangeSeen seen;
    for (auto it = value.begin(); it != value.end(); ++it) {
        read_change_member(change, seen, it.key(), TreeMember(it.value()));
    }
    check_change(seen);
    return change;
}

// Runs `read` over a reply's text; a text that breaks the JSON rules fails
// like a record that breaks the decoding rules.
template <class Read>
auto read_reply(std::string_view body, Read read) {
    try {
        JsonTextCursor cursor(body, kWireMaxDepth);
        auto reply = read(cursor);
        // Comes after the reader has returned, so a reply counts as decoded only once the cursor
        // accepts the end of the text too.
        cursor.finish();
        return reply;
    } catch (const JsonParseError& e) {
        fail(e.what());
    }
}

Json parse_document(std::string_view body) {
    try {
        // A free document's numbers are read the way a JavaScript writer
        // means them: an integer beyond 64 bits is a floating-point value.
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
    // The member is left out, not sent as false, when the push is not atomic.
    if (atomic == AtomicPush::Yes) body["atomic"] = true;
    return body;
}

// Uses the fields stored in the row; the other overload lets a caller send different fields under
// the same row's identity.
Json wire_op(std::string_view cloud_workspace_uid, const OutboxEntry& row, std::int64_t now_ms) {
    return wire_op(cloud_workspace_uid, row, Json(row.fields), now_ms);
}

// A "schema_folders" row with fields {"set":{"name":"A"}} goes out as entity type "schema_nodes"
// with "kind":"folder" added inside "set". The row itself is not changed, since the type, id and
// fields are worked on as copies.
Json wire_op(std::string_view cloud_workspace_uid, const OutboxEntry& row, Json fields, std::int64_t now_ms) {
    std::string entity_type = row.entity_type;
    std::string entity_id = row.entity_id;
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
    // An absent base version is sent as an explicit null, so the member is present in every
    // operation.
    op["base_version"] = row.base_version ? Json(*row.base_version) : Json(nullptr);
    // The time of the change is when the row was queued, while client_now_ms is the caller's clock
    // reading; the two differ when a row has waited in the outbox.
    op["updated_at"] = row.created_at;
    op["client_now_ms"] = now_ms;
    return op;
}

std::int64_t client_now_ms() {
    using namespace std::chrono;
    auto since_epoch = system_clock::now().time_since_epoch();
    // A system clock set before 1970 gives 0 and not a negative time.
    if (since_epoch.count() < 0) return 0;
    return duration_cast<milliseconds>(since_epoch).count();
}

PushResponse decode_push_response(std::string_view body) {
    return read_reply(body, [](JsonTextCursor& cursor) {
        enter_struct(cursor, "PushResponse");
        PushResponse reply;
        // Tells an empty list, which is a valid reply, from a missing one, which fails after the
        // loop.
        bool results = false;
        std::string key;
        while (cursor.next_member(key)) {
            if (key == "results") {
                enter_sequence(cursor, key);
                while (cursor.next_element()) reply.results.push_back(ack_from_text(cursor));
                results = true;
            } else if (key == "max_seq") {
                // A null fails here, unlike atomic_rejected below, where null leaves the default
                // in place.
                reply.max_seq = as_i64(key, TextMember(cursor).json());
            } else if (key == "atomic_rejected") {
                Json value = TextMember(cursor).json();
                if (!value.is_null()) reply.atomic_rejected = as_bool(key, value);
            } else {
                cursor.skip();
            }
        }
        if (!results) fail("missing field `results`");
        return reply;
    });
}

PullResponse decode_pull_response(std::string_view body) {
    return read_reply(body, [](JsonTextCursor& cursor) {
        enter_struct(cursor, "PullResponse");
        PullResponse reply;
        bool changes = false;
        std::string key;
        while (cursor.next_member(key)) {
            if (key == "changes") {
                enter_sequence(cursor, key);
                while (cursor.next_element()) reply.changes.push_back(change_from_text(cursor));
                changes = true;
            } else if (key == "max_seq") {
                reply.max_seq = as_i64(key, TextMember(cursor).json());
            } else if (key == "has_more") {
                reply.has_more = as_bool(key, TextMember(cursor).json());
            } else if (key == "passkey_records") {
                Json value = TextMember(cursor).json();
                // Null and absent both leave the field at its default, so the reply does not claim
                // an answer the service did not give.
                if (!value.is_null()) reply.passkey_records = as_bool(key, value);
            } else {
                cursor.skip();
            }
        }
        if (!changes) fail("missing field `changes`");
        return reply;
    });
}

Json decode_json_document(std::string_view body) { return parse_document(body); }

// With "items" as the only list name, {"items":[{"a":1}],"seq":5} yields one list of one text
// entry and members {"seq":5}. Entries stay as text so that each can be decoded on its own later.
BootstrapDocument decode_bootstrap_document(std::string_view body, std::span<const std::string_view> list_names) {
    return read_reply(body, [&](JsonTextCursor& cursor) {
        BootstrapDocument document;
        if (cursor.peek() != '{') {
            // A document that is no object is handed over whole in members, without an error;
            // judging its shape is left to the caller.
            document.members = cursor.take().to_json();
            return document;
        }
        document.members = Json::object();
        cursor.enter_object();
        std::string key;
        while (cursor.next_member(key)) {
            bool listed = std::find(list_names.begin(), list_names.end(), key) != list_names.end();
            // A listed name whose value is not an array, such as "items":null, goes to members
            // like any other value.
            if (listed && cursor.peek() == '[') {
                std::vector<JsonText> entries;
                cursor.enter_array();
                while (cursor.next_element()) entries.push_back(cursor.take());
                // The key is moved out; the next call to next_member fills it again.
                document.lists.emplace_back(std::move(key), std::move(entries));
            } else {
                // Names are unique (the cursor refuses one given twice): appended
                // without the ordered object's search, which would be quadratic.
                auto& members = static_cast<Json::object_t::Container&>(document.members.get_ref<Json::object_t&>());
                Json value = cursor.take().to_json();
                members.emplace_back(std::move(key), std::move(value));
            }
        }
        return document;
    });
}

// The entry is read as a document of its own, so a bad one fails alone and its nesting is counted
// from the entry and not from the reply that held it.
RemoteChange remote_change_from_text(const JsonText& entry) {
    return read_reply(entry.text(), [](JsonTextCursor& cursor) { return change_from_text(cursor); });
}

RemoteChange remote_change_from_json(const Json& value) {
    // A tree did not pass through the cursor and its depth limit, so the limit is applied here
    // before decoding.
    check_depth(value, 1);
    return change_from_tree(value);
}

std::vector<RemoteChange> remote_changes_from_json(const Json& value) {
    // The array itself is level 1, so each change starts at level 2. The whole tree is checked
    // before the first change is decoded, and one bad element discards them all.
    check_depth(value, 1);
    std::vector<RemoteChange> changes;
    for (const auto& element : as_array("changes", value)) changes.push_back(change_from_tree(element));
    return changes;
}

}  // namespace zolvet::sync
