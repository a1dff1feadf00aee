/*
 * Builds refusals and their JSON payload; a blank reason is replaced when the refusal is built, so
 * to_json copies the text without checking it.
 */
#include "sync/engine/rejections.h"

#include "core/white_space.h"

namespace zolvet::sync {
Json RejectedOp::to_json() const {
    Json out = Json::object();
    out["entityId"] = entity_id;
    out["entityType"] = entity_type;
    out["error"] = error;
    return out;
}

RejectedOp rejection_message(std::string entity_id, std::string entity_type, std::optional<std::string_view> message) {
    RejectedOp op{std::move(entity_id), std::move(entity_type), {}};
    // Trimming only decides whether there is any text: " quota " is kept with its spaces, while "
    // " gets the default reason.
    if (message && !trim_white_space(*message).empty()) {
        op.error = std::string(*message);
    } else {
        op.error = std::string(kNoRejectionReason);
    }
    return op;
}

Json rejected_ops_payload(std::string_view workspace_id, const std::vector<RejectedOp>& rejected) {
    Json out = Json::object();
    out["workspaceId"] = std::string(workspace_id);
    Json list = Json::array();
    for (const auto& op : rejected) list.push_back(op.to_json());
    out["rejected"] = std::move(list);
    return out;
}

}  // namespace zolvet::sync
