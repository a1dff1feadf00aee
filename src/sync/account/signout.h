// The sign-out summary and keep-set: which scopes hold work that exists only
// on this device, so that the summary shows exactly what a keep-local-only
// purge spares.
//
// Everything here works on a connection the caller already holds: the
// summary on the shared account connection under the account database lock,
// the keep-set on the purge's private connection. Nothing takes a lock of
// its own. Failures throw zolvet::Error (SqliteError for the library's own
// texts).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/db/switch.h"
#include "sync/db/sync_db.h"

namespace zolvet::sync {

// One kept scope that is not a device scope, as the summary shows it.
struct SignoutScope {
    std::string scope_id;
    std::string kind;                 // "personal", "team" or "workspace"
    std::optional<std::string> name;  // workspaces only, untrimmed; none when missing or blank
    std::int64_t collections = 0;
    std::int64_t requests = 0;
    std::int64_t environments = 0;
    std::int64_t records = 0;
    std::int64_t queued_changes = 0;
};

// What would be lost by signing out without keeping local-only data.
struct SignoutReport {
    std::int64_t device_boards = 0;
    std::int64_t device_documents = 0;
    std::int64_t device_other = 0;
    std::int64_t unsynced_changes = 0;
    std::int64_t refused_changes = 0;
    std::vector<SignoutScope> kept_scopes;
    bool database_kept_whole = false;
};

// The report as the interface reads it, keys in their fixed order.
Json signout_report_json(const SignoutReport& report);

// The command's work: checks the account id against the open database
// (taking the database lock briefly), answers an encrypted database from its
// key sidecar alone, else runs signout_report under the lock, bound to
// `user_id`. Throws the command's error texts and the accessor's unchanged.
SignoutReport account_local_only_summary(SyncDb& db, std::string_view user_id);

// The report over one connection; the first failing query ends it.
SignoutReport signout_report(Connection& conn);

// Rows of `table` in `scope`, with `extra` appended to the WHERE clause
// (" AND deleted = 0"); 0 when the table does not exist. `table` and `extra`
// come from our own code only.
std::int64_t count_scope_rows(Connection& conn, std::string_view table, std::string_view scope,
                              std::string_view extra);

// True when the main schema holds a table of exactly that name (views and
// indexes do not count).
bool table_exists(Connection& conn, std::string_view table);
// True when `table` has a column named exactly `column` (case-sensitive).
bool table_has_column(Connection& conn, std::string_view table, std::string_view column);
// Column 0 of the first row of a parameterless statement as a 64-bit
// integer. No row, a non-integer column 0 (NULL included) or a statement
// with parameters is a failure, never 0.
std::int64_t query_count(Connection& conn, std::string_view sql);

// The device scopes holding extension records (tombstones too) and the
// non-vault scopes holding outbox entries: no duplicates, ascending byte order.
std::vector<std::string> signout_kept_scopes(Connection& conn);

// Fills temp.signout_keep with the kept scopes, replacing an earlier one on
// the same connection. Throws "sign-out keep-set failed: ..." or the
// kept-scope listing's error unchanged.
void fill_signout_keep_set(Connection& conn);
// The condition that spares kept scopes in `table`: by `id` for workspaces,
// by `workspace_id` elsewhere; nullopt for a table with neither.
std::optional<std::string> signout_keep_predicate(Connection& conn, std::string_view table);
// Drops temp.signout_keep; a failure is ignored.
void drop_signout_keep_set(Connection& conn) noexcept;

// The keep-set a keep-local-only purge hands to purge_account_tables.
std::unique_ptr<SignoutKeepSet> make_signout_keep_set();

}  // namespace zolvet::sync
