// Words for changes the cloud service refused: one RejectedOp per refused
// entity, and the "sync:rejected" payload that carries them to the
// interface. Plain functions without state, called on the sync engine's task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zolvet::sync {

struct RejectedOp {
    std::string entity_id;
    std::string entity_type;
    std::string error;  // never empty

    // {"entityId", "entityType", "error"} in this order.
    Json to_json() const;
};

// The text used when the service gave no reason (absent, empty or only white space).
inline constexpr std::string_view kNoRejectionReason = "The server refused this change without giving a reason.";

// Keeps `message` unchanged (not trimmed) when it holds any character that is
// not Unicode White_Space; otherwise uses kNoRejectionReason.
RejectedOp rejection_message(std::string entity_id, std::string entity_type, std::optional<std::string_view> message);

// {"workspaceId": scope id, "rejected": [RejectedOp...]}; the engine may add
// keys after these two (e.g. "httpStatus").
Json rejected_ops_payload(std::string_view workspace_id, const std::vector<RejectedOp>& rejected);

// The name the push drain uses for the same payload builder.
inline Json parse_rejected_ops(std::string_view scope_id, const std::vector<RejectedOp>& rejected) {
    return rejected_ops_payload(scope_id, rejected);
}

}  // namespace zolvet::sync
