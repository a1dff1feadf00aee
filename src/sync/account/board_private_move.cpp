/*
 * Moves a record tree between a user's personal scope and a team's by rewriting workspace_id on
 * its rows and on their queued outbox entries. Both directions share one helper and then set the
 * visibility and teamId marks in the root's JSON. The statements open no transaction of their own,
 * so a move is all or nothing only inside one the caller holds.
 */
#include "sync/account/board_private_move.h"

#include <algorithm>
#include <cstdint>

#include "core/clock.h"
#include "sync/db/sqlite.h"
#include "sync/records/record_tree.h"

namespace zolvet::sync {

namespace {

// Re-scopes the live rows of the tree and the entries queued for them under
// the source scope. Tombstones stay behind with their entries: their deletes
// still belong to the scope the cloud knows them in.
std::vector<std::string> rescope_tree(Connection& conn, const std::string& source, const std::string& target,
                                      std::string_view extension_id, std::string_view root_id) {
    // The rows are collected before the first update, since the updates change the very scope they
    // are looked up by.
    std::vector<RecordRow> rows = collect_record_subtree(conn, source, extension_id, root_id, false);
    // Checked ahead of the writes, so a rejected root leaves the tree as it was.
    require_top_level_root(rows, root_id);
    // One timestamp serves the whole tree, held at 0 or above.
    const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
    std::vector<std::string> moved;
    moved.reserve(rows.size());
    for (const auto& row : rows) {
        conn.execute(
            "UPDATE extension_documents SET workspace_id = ?1, updated_at = ?2 WHERE id = ?3 AND workspace_id = ?4",
            target, now, row.id, source);
        // Entries must follow their row, or a queued change would still name the old scope. A row
        // with nothing queued simply matches none.
        conn.execute(
            "UPDATE outbox SET workspace_id = ?1 WHERE workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4",
            target, source, "extension_documents", row.id);
        moved.push_back(row.id);
    }
    return moved;
}

}  // namespace

std::vector<std::string> move_records_to_team_scope(Connection& conn, std::string_view user_id,
                                                    std::string_view extension_id, std::string_view root_id,
                                                    std::string_view team_id) {
    const std::string source = "personal:" + std::string(user_id);
    const std::string target = "team:" + std::string(team_id);
    // For user "u1" and team "t1" the tree goes from "personal:u1" to "team:t1". This must precede
    // the marking, which looks for the root under the target scope.
    auto moved = rescope_tree(conn, source, target, extension_id, root_id);
    // A root whose data is not JSON moves unmarked rather than failing.
    conn.execute(
        "UPDATE extension_documents SET data = json_set(data, '$.visibility', 'team', '$.teamId', ?1)\n"
        " WHERE id = ?2 AND workspace_id = ?3 AND json_valid(data)",
        team_id, root_id, target);
    return moved;
}

std::vector<std::string> move_records_to_personal_scope(Connection& conn, std::string_view user_id,
                                                        std::string_view extension_id, std::string_view root_id,
                                                        std::string_view team_id) {
    const std::string source = "team:" + std::string(team_id);
    const std::string target = "personal:" + std::string(user_id);
    auto moved = rescope_tree(conn, source, target, extension_id, root_id);
    // json('null') stores a JSON null, where a bare 'null' would become a string; the teamId key
    // stays present.
    conn.execute(
        "UPDATE extension_documents SET data = json_set(data, '$.visibility', 'private', '$.teamId', json('null'))\n"
        " WHERE id = ?1 AND workspace_id = ?2 AND json_valid(data)",
        root_id, target);
    return moved;
}

}  // namespace zolvet::sync
