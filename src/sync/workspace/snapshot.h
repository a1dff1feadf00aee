// Workspace snapshots: one JSON document with everything the interface keeps
// for a workspace, written into and read back from the workspace tables.
// Every function runs on the connection handed out by the account database
// accessor, while its lock is held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "sync/workspace/workspace_rows.h"

namespace zolvet::sync {
class Connection;
}

namespace zolvet::sync {

struct ImportOptions {
    // An empty list never empties a table that still has live rows.
    bool skip_empty_arrays = false;
    // Every real row change is also queued in the outbox.
    Queue queue = Queue::No;
};

// Writes the snapshot in one transaction of its own; a failure rolls back
// everything it wrote.
void import_workspace_snapshot(Connection& conn, std::string_view workspace_id, const Json& snapshot,
                               ImportOptions options);

// Reads the workspace back: {version, workspaceName, collections,
// globalVariables, workspaceVariables, environments, selectedEnvironmentId,
// schemas}, in this order.
Json load_workspace_snapshot(Connection& conn, std::string_view workspace_id);

enum class DeleteScope {
    // Workspace rows, the workspace row and its outbox; extension records
    // stay with their server_seq cleared, sync state, prefs and marker stay.
    Partial,
    // Also extension records, sync state, device prefs and the marker.
    Everything,
};

// Removes the workspace's rows outright, in one transaction of its own
// (or inside the caller's, when one is open).
void delete_workspace_rows(Connection& conn, std::string_view workspace_id, DeleteScope scope);

// The partial delete followed by an import without outbox entries, in ONE
// transaction: a failing import leaves the previous rows in place.
void replace_workspace_snapshot(Connection& conn, std::string_view workspace_id, const Json& snapshot);

// Device preferences (never synced).
std::optional<std::string> read_device_pref(Connection& conn, std::string_view workspace_id, std::string_view key);
void write_device_pref(Connection& conn, std::string_view workspace_id, std::string_view key,
                       const std::optional<std::string>& value);

// True when the workspace's legacy data was imported and verified.
bool is_workspace_migrated(Connection& conn, std::string_view workspace_id);
void write_migration_marker(Connection& conn, std::string_view workspace_id);

}  // namespace zolvet::sync
