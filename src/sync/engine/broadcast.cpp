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
    // The whole list in one hold of the lock, so no pull page lands between
    // the cursor check and the writes.
    AppliedChanges applied = with_sync_conn(in.app(), [&](Connection& conn) {
        return apply_pulled_changes_at_cursor(conn, scope, kCloudTarget, changes.list);
    });
    emit_remote_applied(in.app(), scope, applied.entity_ids);
    if (applied.held_back) notify_scope_task(in.app(), scope);
    return !applied.held_back;
}

}  // namespace zolvet::sync
