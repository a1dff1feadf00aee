// Writes one table of a workspace from the complete list of rows it should
// hold: inserts what is new, rewrites what changed, leaves what is unchanged
// alone, tombstones what is gone, gives every row its sort key, and queues
// one outbox entry per real change. Also the two variable scopes of a
// workspace. Called by the snapshot writer inside its transaction, while the
// account database lock is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zolvet::sync {
class Connection;
}

namespace zolvet::sync {

// The workspace tables that hold ordered rows; the table name is also the
// entity type of their outbox entries.
enum class RowTable { Collections, Requests, Environments, SchemaFolders, SchemaItems };
std::string_view table_name(RowTable table);

enum class Queue { No, Yes };

struct WorkspaceRow {
    std::string id;
    Json data;
    // The collection of a request; unused for the other tables.
    std::optional<std::string> parent;
};

// Returns the number of rows inserted, rewritten or tombstoned. Requests
// carry their collection in `collection_id`; the other tables have no parent
// column. Row ids are keys of the whole table: an incoming id that belongs to
// a row of another workspace is refused ("<table> insert failed: row <id>
// belongs to another workspace") instead of moving that row.
std::int64_t upsert_workspace_rows(Connection& conn, RowTable table, std::string_view workspace_id,
                                   const std::vector<WorkspaceRow>& rows, Queue queue);

enum class KeepNonEmpty { No, Yes };

// Writes the variable scope "global" or "workspace" of a workspace. With
// KeepNonEmpty, an empty (or non-array) value never replaces a stored
// non-empty list.
void write_variable_scope(Connection& conn, std::string_view workspace_id, std::string_view scope,
                          const Json& value, KeepNonEmpty keep_nonempty, Queue queue);

// The record's id: a number as its JSON text, a non-empty string as is;
// otherwise a new UUIDv7, which is also stored in the record under "id" when
// the record is an object.
std::string ensure_record_id(Json& record);

// Live rows of one of the workspace tables (or "variable_scopes").
std::int64_t count_live_rows(Connection& conn, RowTable table, std::string_view workspace_id);

// The compact text of a value; a value that cannot be written (a string that
// is not UTF-8) throws Error with the JSON writer's text.
std::string compact_json(const Json& value);

// Parses stored `data`; text that does not parse reads as null.
Json parse_stored_json(std::string_view text);

}  // namespace zolvet::sync
