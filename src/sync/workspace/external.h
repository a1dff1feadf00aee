// The outbox as seen from a workspace's git mirror: the mirror's
// acknowledged position and the highest queued sequence number. Called
// while the account database lock is held.
#pragma once

#include <cstdint>
#include <string_view>

namespace zolvet::sync {
class Connection;
}

namespace zolvet::sync {

// Raises the git target's acknowledged outbox position (never lowers it) and
// stamps the push time. Throws Error("git ack failed: <database text>").
void record_git_ack(Connection& conn, std::string_view workspace_id, std::int64_t up_to_seq);

// Highest outbox seq of the workspace, 0 when it has none (parked rows do
// not count). Throws Error("outbox max seq failed: <database text>").
std::int64_t outbox_max_seq(Connection& conn, std::string_view workspace_id);

}  // namespace zolvet::sync
