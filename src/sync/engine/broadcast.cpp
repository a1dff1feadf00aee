#include "sync/engine/broadcast.h"

#include <string>
#include <utility>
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
    // The mark is taken with the cursor: a writer that removes the scope's
    // rows or sync state between two slices stops the list (see
    // with_sync_conn_slices_to_cursor).
    auto [stored, mark] = with_sync_conn_for_target(db, account, [&](Connection& conn) {
        return std::pair(read_pull_cursor(conn, scope, kCloudTarget), ScopeMark::take(scope));
    });
    AppliedPage applied;
    applied.cursor = stored;
    if (!continues_cursor(stored, changes.list)) {
        applied.held_back = true;
    } else {
        // In slices, like a pulled page. A pull page that lands between two
        // slices is harmless: a change it already wrote is stale here, and
        // the cursor below only ever moves forward.
        auto apply = [&](Connection& conn, std::size_t i) { apply_next_change(conn, scope, changes.list[i], applied); };
        auto store = [&](Connection& conn) {
            if (applied.cursor > read_pull_cursor(conn, scope, kCloudTarget)) {
                set_pull_cursor(conn, scope, kCloudTarget, applied.cursor);
            }
        };
        // Stopped: the rest is the scope task's to pull again; it is woken below.
        if (with_sync_conn_slices_to_cursor(db, account, mark, changes.list.size(), apply, store) ==
            ListEnd::Stopped) {
            applied.entity_ids.clear();
            applied.held_back = true;
        }
    }
    emit_remote_applied(in.app(), scope, applied.entity_ids);
    if (applied.held_back) notify_scope_task(in.app(), scope);
    return !applied.held_back;
}

}  // namespace zolvet::sync
