// Rewriting the account database file under a new key (or none): export
// into a sibling file, verify it (opens, integrity "ok", same row counts),
// then swap it in. The caller has closed the shared connection and holds
// the account database lock for the whole call. Blocking; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/secret_bytes.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {

// The tables whose rows must match before and after a rewrite, in order.
extern const std::vector<std::string_view> kRewriteCountTables;

using CountList = std::vector<std::pair<std::string, std::int64_t>>;

// One (table, count) pair per table, or Error "count <t> failed: <db error>".
CountList count_table_rows(Connection& conn, const std::vector<std::string_view>& tables);
// [("workspaces", 1), ("collections", 0)]
std::string format_count_list(const CountList& counts);

struct RewriteSource {
    std::string temp_path_text;
    SecretBytes key_clause;  // "''" or "\"x'<hex>'\""
    Connection conn;         // taken over and closed on every path
};
struct RewriteTarget {
    std::filesystem::path temp_path;
    CountList before_counts;
    std::optional<SecretBytes> open_key;  // key text of the new file
};

// Backs up the stage folder, exports into the temp file, verifies it.
// Answers the backup folder; throws Error "backup copy failed (...)",
// "migrate failed (backup kept at ...): ..." or "verify failed (backup kept
// at ...): ...".
std::filesystem::path rewrite_database_verified(const std::filesystem::path& stage_dir,
                                                const std::filesystem::path& backups_dir, std::string_view label,
                                                RewriteSource source, RewriteTarget target);

// Re-keys the database file from `current_key` to `target_key` (nullopt:
// plain). Throws Error with the step's text; the database file is replaced
// only by a verified rewrite.
void rewrite_database_file(const std::filesystem::path& db_path, std::optional<std::span<const std::byte>> current_key,
                           std::optional<std::span<const std::byte>> target_key, std::string_view label);

// Finishes what a rewrite cut short by a crash left beside the database:
// the temporary file of an unfinished rewrite (it may be a plaintext copy)
// goes, and when the database is encrypted the plaintext copies an enable
// makes (its backups and stage folders) go too, since that enable came
// through. An interrupted disable's stage folder always goes. Call only while no rewrite runs: at start-up, or under the
// database lock before an encryption command. Failures are ignored.
void clear_interrupted_rewrite(const std::filesystem::path& db_path) noexcept;

}  // namespace zolvet::sync
