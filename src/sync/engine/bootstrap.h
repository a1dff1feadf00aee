// Filling a workspace from its copy in the cloud service (cloud to device:
// unsent local changes of the workspace are dropped), then registering its
// scope task.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "sync/engine/wire_records.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::sync {

class Connection;

// The reply's "max_seq" when it is an integer within the signed 64-bit
// range; 0 for anything else (fractional, text, absent, too large).
std::int64_t bootstrap_max_seq(const Json& reply);

// The database step: deletes the workspace's synced rows (extension
// documents stay), writes the workspace row, applies the six lists, raises
// the cursor, stores the two device preferences and the migration marker.
// Answers the per-list counts. Throws the database's text or
// "bad bootstrap entry: ...".
Json apply_bootstrap_reply(Connection& conn, const std::string& workspace_id, const std::string& name,
                           const BootstrapDocument& reply, std::int64_t max_seq, const std::string& server_workspace_id,
                           const std::string& cloud_workspace_uid);

void register_bootstrap_command(lib::CommandRegistry& commands);

}  // namespace zolvet::sync
