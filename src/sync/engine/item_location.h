// Moving one top-level record tree from the user's device scope into the
// user's cloud personal scope with one atomic push, and the pending count of
// a tree in the personal scope.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sync/engine/push_budget.h"
#include "sync/engine/wire_records.h"
#include "sync/records/record_tree.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::sync {

inline constexpr std::size_t kMoveMaxRecords = 500;
inline constexpr std::size_t kMoveMaxFieldsBytes = 250000;

// One in-memory outbox-shaped upsert per snapshot row, all with `created_at`.
std::vector<OutboxEntry> plan_cloud_move(const std::string& target_scope, const std::string& extension_id,
                                         const std::vector<RecordRow>& snapshot, std::int64_t created_at);

// nullopt when every row was accepted as sent; else "server_without_atomic",
// "refused:<reason>", "missing_ack:<id>" or "conflict:<id>".
std::optional<std::string> classify_move_result(const PushResponse& reply, const std::vector<RecordRow>& snapshot);

// The reason of a refusal: every leading "refused:" taken off.
std::string strip_refused(std::string outcome);

// records_item_pending_ops, records_move_to_cloud.
void register_item_location_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::sync
