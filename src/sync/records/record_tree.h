// Record trees of extension documents: a top-level record, everything below
// it through parent_id, and the records hanging on a tree member through a
// "scope_id" in their data or a "<id>::body" companion id. The reads that
// every move or copy of a tree rests on. All run on the caller's connection
// (or transaction) and write nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/records/records_outbox.h"

namespace zolvet::sync {

class Connection;

struct RecordRow {
    std::string id;
    std::string record_type;
    std::optional<std::string> parent_id;
    std::string sort_key;
    Json data;  // null when the stored text is not JSON
    std::int64_t version = 0;
    std::int64_t updated_at = 0;
    bool deleted = false;
};

// The tree's rows, root first, then by id in byte order. Without
// `include_deleted` tombstones are left out of the answer (the walk still
// passes through them). Throws the database's text.
std::vector<RecordRow> collect_record_subtree(Connection& conn, std::string_view workspace_id,
                                              std::string_view extension_id, std::string_view root_id,
                                              bool include_deleted);

// Throws "not_found" when the rows do not start with the root, and
// "not_top_level" when the root has a parent.
void require_top_level_root(const std::vector<RecordRow>& rows, std::string_view root_id);

RecordInput record_row_to_wire(const RecordRow& row);

// Outbox entries of the scope queued for the tree's live rows.
std::uint64_t count_tree_pending_ops(Connection& conn, std::string_view workspace_id, std::string_view extension_id,
                                     std::string_view root_id);

// Moves of trees out of the personal scope ("personal:" + user) into the
// device scope, in the caller's transaction. The tree operations throw
// "not_found"/"not_top_level" before writing; all answer the moved ids (or
// their count). A move queues a delete of the cloud copy for every row.
std::vector<std::string> move_records_to_device(Connection& conn, std::string_view user_id,
                                                std::string_view extension_id, std::string_view root_id);
std::vector<std::string> copy_records_to_device(Connection& conn, std::string_view user_id,
                                                std::string_view extension_id, std::string_view root_id);
// Every live record of the extensions "documents" and "task-manager".
std::uint64_t copy_cloud_records_to_device(Connection& conn, std::string_view user_id);

}  // namespace zolvet::sync
