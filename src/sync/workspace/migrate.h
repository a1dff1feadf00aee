// Importing a workspace that older versions kept as a folder of files: the
// old folder is copied aside, the snapshot replaces the workspace's rows,
// the workspace is read back and compared, and only then marked as migrated.
// Runs inside the command's task; each database step takes the lock anew.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "sync/db/sync_db.h"

namespace zolvet::sync {

// Copies the source folder's whole tree into the destination (created with
// its parents first). Real folders are walked; every other entry is copied
// as a file. Stops at the first error and returns it (empty on success).
std::error_code walk_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

// Words how two unequal snapshots differ: "verify mismatch — " and one entry
// per differing top-level member.
std::string compare_workspace_snapshots(const Json& expected, const Json& actual);

// True when `name` can name a folder of its own: not empty, not "." or "..",
// and free of "/", "\" and NUL.
bool is_safe_path_component(std::string_view name);

// Backup, import step, verify step; returns the backup folder. Each step
// throws Error with its text; the failures after the backup name it.
std::filesystem::path migrate_import_body(const std::filesystem::path& source, const std::filesystem::path& backups_dir,
                                          std::string_view workspace_id, const std::function<void()>& import_step,
                                          const std::function<void()>& verify_step);

// The whole legacy import of one workspace: nullopt when the workspace is
// already marked as migrated (nothing else happens), otherwise the backup
// folder's path as text. Every database step is bound to the account whose
// database was open when the import started. `before_step_for_test` runs
// (without the lock) before the "import" and the "verify" step.
std::optional<std::string> migrate_legacy_workspace(
    SyncDb& db, const std::string& workspace_id, const Json& snapshot, const std::optional<std::string>& backup_source,
    const std::function<void(std::string_view step)>& before_step_for_test = {});

// A path as UTF-8 text, with U+FFFD for bytes that are not valid UTF-8.
std::string path_to_utf8_lossy(const std::filesystem::path& path);

}  // namespace zolvet::sync
