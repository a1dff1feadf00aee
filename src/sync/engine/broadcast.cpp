#include "sync/engine/broadcast.h"

#include <string>
#include <vector>

#include "lib/app.h"
#include "lib/args.h"
#include "lib/dispatcher.h"
#include "sync/db/engine_notify.h"
#include "sync/db/sync_db.h"
#include "sync/engine/pull.h"
#include "sync/engine/pull_cursor.h"
#include "sync/engine/remote.h"
#include "sync/engine/wire_records.h"

namespace zolvet::sync {
namespace {

struct BroadcastChanges {
    std::vector<RemoteChange> list;
};

}  // namespace
}  // namespace zolvet::sync

namespace zolvet::lib {

// One element that is not a remote change refuses the whole call.
template <>
struct ArgDecoder<sync::BroadcastChanges> {
    static sync::BroadcastChanges decode(const Json& v) {
        try {
            return {sync::remote_changes_from_json(v)};
        } catch (const sync::WireDecodeError& e) {
            throw DecodeFailure(e.what());
        }
    }
};

}  // namespace zolvet::lib

namespace zolvet::sync {

Json sync_apply_broadcast(lib::Invocation& in) {
    auto scope = in.arg<std::string>("workspaceId");
    auto changes = in.arg<BroadcastChanges>("changes");
    SyncDb& db = sync_db_of(in.app());
    // The list is written in several holds: each of them, and the cursor
    // after them, stays with the database the cursor was read from.
    const std::string account = open_sync_target_text(db);
    std::int64_t stored = with_sync_conn_for_target(
        db, account, [&](Connection& conn) { return read_pull_cursor(conn, scope, kCloudTarget); });
    AppliedPage applied;
    applied.cursor = stored;
    if (!continues_cursor(stored, changes.list)) {
        applied.held_back = true;
    } else {
        // In slices, like a pulled page. A pull page that lands between two
        // slices is harmless: a change it already wrote is stale here, and
        // the cursor below only ever moves forward.
        with_sync_conn_slices(db, account, changes.list.size(), [&](Connection& conn, std::size_t i) {
            apply_next_change(conn, scope, changes.list[i], applied);
        });
        with_sync_conn_for_target(db, account, [&](Connection& conn) {
            if (applied.cursor > read_pull_cursor(conn, scope, kCloudTarget)) {
                set_pull_cursor(conn, scope, kCloudTarget, applied.cursor);
            }
        });
    }
    emit_remote_applied(in.app(), scope, applied.entity_ids);
    if (applied.held_back) notify_scope_task(in.app(), scope);
    return !applied.held_back;
}

}  // namespace zolvet::sync
