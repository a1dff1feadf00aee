/*
 * Answers the status query for one scope from the account database and binds the sync engine's
 * commands. The summary is built on a connection the caller already holds, so other code with an
 * open connection can reuse it; the command wrapper only reads the scope id and obtains that
 * connection.
 */
#include "sync/engine/status_commands.h"

#include "lib/app.h"
#include "lib/dispatcher.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "sync/engine/broadcast.h"
#include "sync/engine/pull_cursor.h"
#include "sync/engine/bootstrap.h"
#include "sync/engine/item_location.h"
#include "sync/engine/scope_task.h"
#include "sync/engine/set_auth.h"
#include "sync/engine/sync_status.h"

namespace zolvet::sync {
namespace {

std::int64_t count_parked(Connection& conn, std::string_view scope) {
    return conn.query_one<std::int64_t>("SELECT COUNT(*) FROM outbox_parked WHERE workspace_id = ?1", scope);
}

Json sync_status(lib::Invocation& in) {
    auto scope = in.arg<std::string>("workspaceId");
    return with_sync_conn(in.app(), [&](Connection& conn) { return scope_sync_summary(conn, scope); });
}

}  // namespace

Json scope_sync_summary(Connection& conn, std::string_view scope) {
    Json summary = Json::object();
    summary["pending"] = count_pending(conn, scope);
    summary["pullCursor"] = read_pull_cursor(conn, scope, kCloudTarget);
    summary["parked"] = count_parked(conn, scope);
    // A scope with no recorded pull time still gets the key, with null as its value, so the
    // object's shape is constant.
    auto last_pull_at = read_last_pull_at(conn, scope, kCloudTarget);
    summary["lastPullAt"] = last_pull_at ? Json(*last_pull_at) : Json(nullptr);
    return summary;
}

void register_sync_engine_commands(lib::CommandRegistry& commands) {
    // The handler waits on the database without suspending, so it is bound through the blocking
    // pool.
    commands.bind("sync_status", lib::on_blocking_pool(&sync_status));
    commands.bind("sync_apply_broadcast", lib::on_blocking_pool(&sync_apply_broadcast));
    register_scope_commands(commands);
    register_set_auth_command(commands);
    register_bootstrap_command(commands);
    register_item_location_commands(commands);
}

}  // namespace zolvet::sync
