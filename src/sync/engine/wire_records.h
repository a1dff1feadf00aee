// The JSON records exchanged with the cloud service's sync endpoints: the
// push body with one wire op per outbox row, and the decoders of the push
// and pull replies and of remote changes that arrive as JSON values.
//
// Decoding is strict and the same for every reply record: one document
// (blanks around it only), UTF-8, at most 127 levels of nesting, members in
// any order, unlisted members skipped, no key twice, null only as "not
// given" for optional members, typed integers within 64 signed bits without
// fraction or exponent; one bad element fails the whole reply. A record's
// `data` and an acknowledgement's `merged_fields` are any JSON value: they
// are kept as the cloud's text (blanks between tokens dropped), so a number
// there keeps its digits whatever its size. Decoding is linear in the size
// of the reply.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/json_text.h"
#include "sync/db/wire_depth.h"
#include "sync/engine/push_budget.h"

namespace zolvet::sync {

// A reply that breaks a decoding rule; what() says which in plain words.
class WireDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PushAckWire {
    std::string entity_id;
    std::string status;  // "ok", or the op was refused
    std::optional<std::int64_t> version;
    std::optional<std::int64_t> server_seq;
    std::optional<JsonText> merged_fields;  // JSON null counts as not given
    std::optional<std::string> error;
    std::optional<std::int64_t> clock_skew_ms;
};

struct PushResponse {
    std::vector<PushAckWire> results;
    std::int64_t max_seq = 0;
    std::optional<bool> atomic_rejected;  // not given: atomic was not honoured
};

struct RemoteChange {
    std::string entity_type;
    std::string entity_id;
    bool deleted = false;
    std::int64_t version = 1;
    std::optional<std::int64_t> server_seq;
    std::int64_t updated_at = 0;
    JsonText data;  // kept as received; null when absent
};

struct PullResponse {
    std::vector<RemoteChange> changes;
    std::int64_t max_seq = 0;
    bool has_more = false;
    std::optional<bool> passkey_records;
};

// A workspace's bootstrap document: the entries of its record lists as
// text (each is decoded when it is applied), the other members as a tree.
struct BootstrapDocument {
    Json members;  // the document without the record lists; all of it when it is not an object
    std::vector<std::pair<std::string, std::vector<JsonText>>> lists;  // in document order
};


enum class AtomicPush { No, Yes };

// {"client_id", "ops"[, "atomic": true]} in this order.
Json push_body(std::string_view client_id, Json ops, AtomicPush atomic = AtomicPush::No);

// The wire op of one outbox row, members in wire order. `cloud_workspace_uid`
// stands in for the local id of a "workspaces" row; `client_now_ms` is the
// device clock when the op is built. Never fails.
Json wire_op(std::string_view cloud_workspace_uid, const OutboxEntry& row, std::int64_t client_now_ms);
// The same with `fields` in place of the row's own (taken, not copied).
Json wire_op(std::string_view cloud_workspace_uid, const OutboxEntry& row, Json fields, std::int64_t client_now_ms);

// The device clock for "client_now_ms": milliseconds since the epoch,
// truncated; 0 before the epoch.
std::int64_t client_now_ms();

// Reply bodies. Throw WireDecodeError.
PushResponse decode_push_response(std::string_view body);
PullResponse decode_pull_response(std::string_view body);
// A free JSON document ("stale", "bootstrap", "meta"), under the same
// document rules.
Json decode_json_document(std::string_view body);

// The members named in `list_names` that are arrays become `lists`; any
// other member (a list that is not an array too) stays in `members`.
BootstrapDocument decode_bootstrap_document(std::string_view body, std::span<const std::string_view> list_names);
// One entry of a bootstrap list. Throws WireDecodeError.
RemoteChange remote_change_from_text(const JsonText& entry);

// Remote changes handed over as JSON values (broadcast). Throw
// WireDecodeError.
RemoteChange remote_change_from_json(const Json& value);
std::vector<RemoteChange> remote_changes_from_json(const Json& value);

}  // namespace zolvet::sync
