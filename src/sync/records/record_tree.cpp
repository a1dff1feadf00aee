/*
 * Finds the records that belong to a tree with one recursive query and hands them to the device
 * scope. A tree move reads the live rows, checks that the first is a top-level root, and passes
 * ids and versions to rehome_records_to_device_scope, which does the writing. The root check
 * depends on the query's ordering, which puts the root first. The bulk copy skips the tree walk
 * and gathers whole extensions instead. The functions share no state beyond the caller's
 * connection.
 */
#include "sync/records/record_tree.h"

#include "core/error.h"
#include "sync/db/sqlite.h"
#include "sync/records/device_scope.h"

namespace zolvet::sync {

namespace {

// The recursive step walks from each node found to its children by the
// parent index: CROSS JOIN keeps the tree as the outer loop (SQLite 3.46's
// planner otherwise scans the whole extension's rows once per node).
std::string subtree_sql(bool include_deleted) {
    // The filter joins the outer SELECT only, not the walk, so a live grandchild under a deleted
    // child is still returned.
    std::string filter = include_deleted ? "" : " AND d.deleted = 0";
    // UNION instead of UNION ALL drops ids already found, so a loop of parents ends. Scope and
    // body records are attached after the walk: for root R with child C, "C::body" and a record
    // whose scope_id is R are returned, but a record whose parent is that scoped one is not. The 6
    // is the length of "::body". json_valid shields json_extract from malformed data.
    return "WITH RECURSIVE tree(id) AS (\n"
           "SELECT id FROM extension_documents\n"
           "WHERE id = ?1 AND workspace_id = ?2 AND extension_id = ?3\n"
           "UNION\n"
           "SELECT d.id FROM tree t CROSS JOIN extension_documents d ON d.parent_id = t.id\n"
           "WHERE d.workspace_id = ?2 AND d.extension_id = ?3\n"
           ")\n"
           "SELECT id, record_type, parent_id, sort_key, data, version, updated_at, deleted\n"
           "FROM extension_documents d\n"
           "WHERE d.workspace_id = ?2 AND d.extension_id = ?3" +
           filter +
           "\n"
           "AND (d.id IN (SELECT id FROM tree)\n"
           "OR (json_valid(d.data) AND json_extract(d.data, '$.scope_id') IN (SELECT id FROM tree))\n"
           "OR (d.id LIKE '%::body' AND substr(d.id, 1, length(d.id) - 6) IN (SELECT id FROM tree)))\n"
           "ORDER BY CASE WHEN d.id = ?1 THEN 0 ELSE 1 END, d.id";
}

// Columns are read by position, so both SELECT lists that feed this function must keep the same
// order.
RecordRow read_row(Statement& st) {
    RecordRow row;
    std::string data_text = st.column_text(4);
    row.id = st.column_text(0);
    row.record_type = st.column_text(1);
    if (!st.column_is_null(2)) row.parent_id = st.column_text(2);
    row.sort_key = st.column_text(3);
    // One row with unparsable data, or data the parser refuses for its limits, becomes a row with
    // null data instead of failing the whole read.
    try {
        row.data = parse_strict(data_text, kStoredValueLimits);
    } catch (const std::exception&) {
        row.data = nullptr;
    }
    row.version = st.column_int64(5);
    row.updated_at = st.column_int64(6);
    row.deleted = st.column_int64(7) != 0;
    return row;
}

// The version travels along because the move treats a row differently depending on whether it was
// ever synced.
std::vector<DeviceMove> device_moves(const std::vector<RecordRow>& rows) {
    std::vector<DeviceMove> moves;
    moves.reserve(rows.size());
    for (const auto& row : rows) moves.push_back(DeviceMove{row.id, row.version});
    return moves;
}

std::vector<std::string> tree_to_device(Connection& conn, std::string_view user_id, std::string_view extension_id,
                                        std::string_view root_id, WithdrawFromCloud withdraw) {
    std::string personal = "personal:" + std::string(user_id);
    // Tombstones are left out, so deleted records stay in the personal scope. Both the read and
    // the root check come before the first write; a throw from either leaves the tables as they
    // were.
    auto rows = collect_record_subtree(conn, personal, extension_id, root_id, false);
    require_top_level_root(rows, root_id);
    return rehome_records_to_device_scope(conn, user_id, device_moves(rows), withdraw);
}

}  // namespace

std::vector<std::string> move_records_to_device(Connection& conn, std::string_view user_id,
                                                std::string_view extension_id, std::string_view root_id) {
    return tree_to_device(conn, user_id, extension_id, root_id, WithdrawFromCloud::Yes);
}

// The local rows leave the personal scope here as well; what differs from a move is that no cloud
// delete is queued, so the cloud copy remains.
std::vector<std::string> copy_records_to_device(Connection& conn, std::string_view user_id,
                                                std::string_view extension_id, std::string_view root_id) {
    return tree_to_device(conn, user_id, extension_id, root_id, WithdrawFromCloud::No);
}

std::uint64_t copy_cloud_records_to_device(Connection& conn, std::string_view user_id) {
    std::string personal = "personal:" + std::string(user_id);
    std::vector<RecordRow> rows;
    // Rows of both extensions are gathered before the first write. No root check applies, so a
    // record whose parent is missing or deleted is taken too.
    for (std::string_view extension : {"documents", "task-manager"}) {
        Statement st = conn.prepare(
            "SELECT id, record_type, parent_id, sort_key, data, version, updated_at, deleted\n"
            "FROM extension_documents\n"
            "WHERE workspace_id = ?1 AND extension_id = ?2 AND deleted = 0");
        st.bind(1, personal);
        st.bind(2, extension);
        while (st.step()) rows.push_back(read_row(st));
    }
    // The call returns every id it was given, so the count equals the rows read, and is 0 when
    // there were none.
    return rehome_records_to_device_scope(conn, user_id, device_moves(rows), WithdrawFromCloud::No).size();
}

std::vector<RecordRow> collect_record_subtree(Connection& conn, std::string_view workspace_id,
                                              std::string_view extension_id, std::string_view root_id,
                                              bool include_deleted) {
    Statement st = conn.prepare(subtree_sql(include_deleted));
    // The numbered parameters occur several times in the SQL but are bound once each; ?1 is the
    // root, ?2 the scope and ?3 the extension.
    st.bind(1, root_id);
    st.bind(2, workspace_id);
    st.bind(3, extension_id);
    std::vector<RecordRow> rows;
    while (st.step()) rows.push_back(read_row(st));
    return rows;
}

void require_top_level_root(const std::vector<RecordRow>& rows, std::string_view root_id) {
    // Testing for empty first keeps front() valid. A deleted root is missing from a read without
    // tombstones, so it ends in "not_found" even when live children were returned.
    if (rows.empty() || rows.front().id != root_id) throw Error("not_found");
    if (rows.front().parent_id) throw Error("not_top_level");
}

// Version, update time and deleted flag are dropped. The values are positional and must follow the
// member order of RecordInput.
RecordInput record_row_to_wire(const RecordRow& row) {
    return RecordInput{row.id, row.record_type, row.parent_id, row.sort_key, row.data};
}

std::uint64_t count_tree_pending_ops(Connection& conn, std::string_view workspace_id, std::string_view extension_id,
                                     std::string_view root_id) {
    std::uint64_t total = 0;
    // Runs one COUNT per row: three rows with 2, 0 and 1 queued entries give 3. An unknown root
    // yields no rows and therefore 0, not an error.
    for (const auto& row : collect_record_subtree(conn, workspace_id, extension_id, root_id, false)) {
        total += static_cast<std::uint64_t>(conn.query_one<std::int64_t>(
            "SELECT COUNT(*) FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3",
            workspace_id, "extension_documents", row.id));
    }
    return total;
}

}  // namespace zolvet::sync
