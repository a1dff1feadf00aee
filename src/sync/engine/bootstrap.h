// Filling a workspace from its copy in the cloud service (cloud to device:
// unsent local changes of the workspace are dropped), then registering its
// scope task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/engine/wire_records.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::sync {

class Connection;
class SyncDb;

// The reply's "max_seq" when it is an integer within the signed 64-bit
// range; 0 for anything else (fractional, text, absent, too large).
std::int64_t bootstrap_max_seq(const Json& reply);

// What a bootstrap writes besides the reply's entries.
struct BootstrapFill {
    std::string workspace_id;
    std::string name;                 // the reply's workspace name
    std::string server_workspace_id;  // stored as "cloud_server_id"
    std::string cloud_workspace_uid;  // the reply's workspace id, stored as "cloud_workspace_uid"
    std::int64_t max_seq = 0;
};

// The copies of the tables a bootstrap is staged in carry this prefix.
inline constexpr std::string_view kStagePrefix = "bootstrap_stage_";

// The database step, with the same result as deleting the workspace's
// synced rows (extension documents stay), writing the workspace row and
// applying the six lists entry by entry, then raising the cursor and
// storing the two device preferences and the migration marker; but whole or
// not at all, and without holding the database for the whole reply: the
// entries are applied to copies of the tables in slices (one hold of the
// database of `expected` each, see with_sync_conn_holds), and one short
// transaction then replaces the workspace's rows with the copies'. A
// failure anywhere (a bad entry, the exit, `still_ours` answering false
// before a hold: the target-changed text) leaves the workspace's rows as
// they were. A save into the workspace while it was staged keeps its rows
// and every change queued for them over the reply's; another write into the
// workspace's extension documents makes it stage again (a few times at
// most). Answers the per-list
// counts. Throws the database's text or "bad bootstrap entry: ...". For
// callers on the blocking pool.
Json apply_bootstrap_staged(SyncDb& db, std::string_view expected, const BootstrapFill& fill,
                            const BootstrapDocument& reply, const std::function<bool()>& still_ours);

// Its steps, each on a connection the caller holds outside a transaction.
// Drops any copies left over, makes new ones and seeds the workspace row and
// the workspace's kept extension documents.
void create_bootstrap_staging(Connection& conn, const BootstrapFill& fill);
// Applies entries [begin, end) to the copies, in one transaction.
void stage_bootstrap_entries(Connection& conn, const std::string& workspace_id,
                             const std::vector<const JsonText*>& entries, std::size_t begin, std::size_t end);
// Drops the kept documents that no entry changed from the copies.
void prune_bootstrap_staging(Connection& conn);
// The outbox's last entry number, taken before the first staging.
std::int64_t last_outbox_seq(Connection& conn);
// The switch-over transaction. False (nothing written) when the workspace's
// kept extension documents changed since create_bootstrap_staging. The
// workspace's changes queued after `queued_after` stay, with their rows,
// over the staged ones; the pull cursor becomes the reply's number.
bool switch_over_bootstrap(Connection& conn, const BootstrapFill& fill, std::int64_t queued_after);
// Drops every copy.
void drop_bootstrap_staging(Connection& conn);

void register_bootstrap_command(lib::CommandRegistry& commands);

}  // namespace zolvet::sync
