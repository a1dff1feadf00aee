/*
 * Moves extension documents from a user's personal scope to the device scope, one record at a
 * time: pending outbox entries are dropped, a cloud delete is queued if asked for, and the row is
 * then re-scoped with its sync state reset. No transaction is opened here, so a caller that needs
 * all or nothing must hold one.
 */
#include "sync/records/device_scope.h"

#include <algorithm>

#include "core/clock.h"
#include "core/error.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {

std::vector<std::string> rehome_records_to_device_scope(Connection& conn, std::string_view user_id,
                                                        const std::vector<DeviceMove>& records,
                                                        WithdrawFromCloud withdraw) {
    const std::string personal = "personal:" + std::string(user_id);
    const std::string device = "device:" + std::string(user_id);
    // Clamped so that a clock set before the epoch does not write a negative time.
    const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);

    auto drop = conn.prepare("DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3");
    auto queue_delete = conn.prepare(
        "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) "
        "VALUES (?1, ?2, ?3, 'delete', 'null', ?4, ?5)");
    auto move = conn.prepare(
        "UPDATE extension_documents SET workspace_id = ?1, server_seq = NULL, version = 1, updated_at = ?2 "
        "WHERE id = ?3 AND workspace_id = ?4");

    std::vector<std::string> ids;
    ids.reserve(records.size());
    try {
        for (const auto& record : records) {
            // The drop must come before the queued delete, which has the same three keys and would
            // otherwise be removed with the older entries.
            drop.reset();
            drop.bind(1, personal);
            drop.bind(2, "extension_documents");
            drop.bind(3, record.id);
            drop.run();
            if (withdraw == WithdrawFromCloud::Yes) {
                queue_delete.reset();
                queue_delete.bind(1, personal);
                queue_delete.bind(2, "extension_documents");
                queue_delete.bind(3, record.id);
                // The delete is based on the version the caller recorded, since the move below
                // sets the row's own version back to 1.
                queue_delete.bind(4, record.version);
                queue_delete.bind(5, now);
                queue_delete.run();
            }
            move.reset();
            move.bind(1, device);
            move.bind(2, now);
            move.bind(3, record.id);
            // A row that is no longer in the personal scope is left as it is; its id is returned
            // all the same.
            move.bind(4, personal);
            move.run();
            ids.push_back(record.id);
        }
    } catch (const SqliteError& e) {
        throw Error(e.text());
    }
    return ids;
}

}  // namespace zolvet::sync
