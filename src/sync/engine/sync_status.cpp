/*
 * Builds and emits the status event of one scope and counts its queued outbox rows. The count is
 * not taken during emission: the caller passes it in, so emitting needs no database connection.
 */
#include "sync/engine/sync_status.h"

#include "core/log.h"
#include "lib/app.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {

Json sync_status_payload(std::string_view scope, std::string_view state, std::int64_t pending,
                         const std::optional<std::string>& last_error) {
    Json payload = Json::object();
    payload["workspaceId"] = scope;
    payload["state"] = state;
    payload["pending"] = pending;
    payload["lastError"] = last_error ? Json(*last_error) : Json(nullptr);
    return payload;
}

void emit_sync_status(lib::App& app, std::string_view scope, std::string_view state, std::int64_t pending,
                      const std::optional<std::string>& last_error) {
    // The payload is built inside the try as well, so a std::exception from either step ends in
    // the debug log and not in the caller's work.
    try {
        app.emit(kSyncStatusEvent, sync_status_payload(scope, state, pending, last_error));
    } catch (const std::exception& e) {
        // The interface may be gone; the scope's work goes on regardless.
        log::debug("zolvet::sync::engine", "sync: {} status not delivered: {}", scope, e.what());
    }
}

std::int64_t count_pending(Connection& conn, std::string_view scope) {
    return conn.query_one<std::int64_t>("SELECT COUNT(*) FROM outbox WHERE workspace_id = ?1", scope);
}

}  // namespace zolvet::sync
