#include "sync/account/signout.h"

#include <set>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "sync/db/paths.h"

namespace zolvet::sync {
namespace {

constexpr std::string_view kLogTarget = "zolvet::sync::signout";
constexpr std::string_view kNeedsAccountId = "account_local_only_summary requires an account id";
constexpr std::string_view kOtherAccount = "the open database belongs to another account";
constexpr std::string_view kKeepSetFailed = "sign-out keep-set failed: ";

constexpr std::string_view kDevicePrefix = "device:";
// Live rows of device scopes. LIKE is ASCII case-insensitive, as for every
// scope test of the sign-out code.
constexpr std::string_view kLiveDeviceRows = "workspace_id LIKE 'device:%' AND deleted = 0";
constexpr std::string_view kLive = " AND deleted = 0";

constexpr int kSqliteMismatch = 20;  // SQLITE_MISMATCH: a value of the wrong type
constexpr int kSqliteRange = 25;     // SQLITE_RANGE: a bad parameter count or index
constexpr int kSqliteDone = 101;     // SQLITE_DONE: the statement produced no row

std::string_view type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Integer: return "Integer";
        case ColumnType::Float: return "Real";
        case ColumnType::Text: return "Text";
        case ColumnType::Blob: return "Blob";
        case ColumnType::Null: return "Null";
    }
    return "Null";
}

// Column 0 of the first row as an integer. A count that cannot be read is a
// failure: answering 0 would tell the user there is nothing to lose.
std::int64_t read_count(Statement& st) {
    if (!st.step()) throw SqliteError(kSqliteDone, "Query returned no rows");
    ColumnType type = st.column_type(0);
    if (type != ColumnType::Integer) {
        throw SqliteError(kSqliteMismatch, fmt::format("Invalid column type {} at index: 0, name: {}", type_name(type),
                                                       st.column_name(0)));
    }
    return st.column_int64(0);
}

std::string_view scope_kind(std::string_view scope) {
    if (scope.starts_with("personal:")) return "personal";
    if (scope.starts_with("team:")) return "team";
    return "workspace";
}

// The workspace's stored name, untrimmed; none when there is no row or the
// name is blank.
std::optional<std::string> workspace_name(Connection& conn, std::string_view scope) {
    if (!table_exists(conn, "workspaces")) return std::nullopt;
    Statement st = conn.prepare("SELECT name FROM workspaces WHERE id = ?1");
    st.bind(1, scope);
    if (!st.step()) return std::nullopt;
    auto name = st.get<std::optional<std::string>>(0);
    if (!name || trim_white_space(*name).empty()) return std::nullopt;
    return name;
}

SignoutScope describe_scope(Connection& conn, const std::string& scope) {
    SignoutScope out;
    out.scope_id = scope;
    out.kind = scope_kind(scope);
    if (out.kind == "workspace") out.name = workspace_name(conn, scope);
    out.collections = count_scope_rows(conn, "collections", scope, kLive);
    out.requests = count_scope_rows(conn, "requests", scope, kLive);
    out.environments = count_scope_rows(conn, "environments", scope, kLive);
    out.records = count_scope_rows(conn, "extension_documents", scope, kLive);
    out.queued_changes = count_scope_rows(conn, "outbox", scope, "");
    return out;
}

class KeepLocalOnly final : public SignoutKeepSet {
public:
    void fill(Connection& conn) override { fill_signout_keep_set(conn); }
    std::optional<std::string> predicate(Connection& conn, std::string_view table) override {
        return signout_keep_predicate(conn, table);
    }
    void drop(Connection& conn) noexcept override { drop_signout_keep_set(conn); }
};

}  // namespace

// ---- queries -------------------------------------------------------------------

bool table_exists(Connection& conn, std::string_view table) {
    Statement st = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
    st.bind(1, table);
    return read_count(st) > 0;
}

bool table_has_column(Connection& conn, std::string_view table, std::string_view column) {
    // The table-valued form takes the name as a bound value, so no table
    // name, however odd, becomes part of the SQL text.
    Statement st = conn.prepare("SELECT name FROM pragma_table_info(?1)");
    st.bind(1, table);
    while (st.step()) {
        if (st.column_text(0) == column) return true;
    }
    return false;
}

std::int64_t query_count(Connection& conn, std::string_view sql) {
    Statement st = conn.prepare(sql);
    // SQLite would run a statement with unbound parameters as NULLs and count
    // something else than the caller meant.
    if (int needed = st.parameter_count(); needed != 0) {
        throw SqliteError(kSqliteRange, fmt::format("wrong number of parameters: the statement has {}, 0 given", needed));
    }
    return read_count(st);
}

std::int64_t count_scope_rows(Connection& conn, std::string_view table, std::string_view scope,
                              std::string_view extra) {
    if (!table_exists(conn, table)) return 0;
    Statement st = conn.prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE workspace_id = ?1{}", table, extra));
    st.bind(1, scope);
    return read_count(st);
}

// ---- kept scopes and the keep-set ------------------------------------------------

std::vector<std::string> signout_kept_scopes(Connection& conn) {
    std::vector<std::string_view> queries;
    if (table_exists(conn, "extension_documents")) {
        // Tombstones count: a deleted device record still has to reach the
        // other devices of this user, which only this device can do.
        queries.push_back("SELECT DISTINCT workspace_id FROM extension_documents WHERE workspace_id LIKE 'device:%'");
    }
    if (table_exists(conn, "outbox")) {
        queries.push_back("SELECT DISTINCT workspace_id FROM outbox WHERE workspace_id NOT LIKE 'vault:%'");
    }
    // std::string orders by unsigned bytes, which is the order the summary shows.
    std::set<std::string> kept;
    for (std::string_view sql : queries) {
        Statement st = conn.prepare(sql);
        while (st.step()) kept.insert(st.column_text(0));
    }
    return {kept.begin(), kept.end()};
}

void fill_signout_keep_set(Connection& conn) {
    try {
        conn.execute_batch(
            "DROP TABLE IF EXISTS temp.signout_keep;"
            "CREATE TEMP TABLE signout_keep (ws TEXT PRIMARY KEY);");
    } catch (const Error& e) {
        throw Error(std::string(kKeepSetFailed) + e.text());
    }
    std::vector<std::string> kept = signout_kept_scopes(conn);
    try {
        Statement st = conn.prepare("INSERT OR IGNORE INTO temp.signout_keep (ws) VALUES (?1)");
        for (const std::string& scope : kept) {
            st.reset();
            st.bind(1, scope);
            st.run();
        }
    } catch (const Error& e) {
        throw Error(std::string(kKeepSetFailed) + e.text());
    }
}

std::optional<std::string> signout_keep_predicate(Connection& conn, std::string_view table) {
    if (table == "workspaces" && table_has_column(conn, table, "id")) {
        return "id NOT IN (SELECT ws FROM temp.signout_keep)";
    }
    if (table_has_column(conn, table, "workspace_id")) return "workspace_id NOT IN (SELECT ws FROM temp.signout_keep)";
    return std::nullopt;
}

void drop_signout_keep_set(Connection& conn) noexcept {
    // The temporary table dies with the purge's private connection anyway, so
    // a failed drop loses nothing.
    try {
        conn.execute_batch("DROP TABLE IF EXISTS temp.signout_keep;");
    } catch (const Error& e) {
        log::debug(kLogTarget, "dropping the keep-set failed: {}", e.text());
    }
}

std::unique_ptr<SignoutKeepSet> make_signout_keep_set() { return std::make_unique<KeepLocalOnly>(); }

// ---- the report --------------------------------------------------------------------

SignoutReport signout_report(Connection& conn) {
    SignoutReport report;
    if (table_exists(conn, "extension_documents")) {
        const std::string base = fmt::format("SELECT COUNT(*) FROM extension_documents WHERE {}", kLiveDeviceRows);
        report.device_boards = query_count(conn, base + " AND record_type = 'board'");
        report.device_documents = query_count(conn, base + " AND record_type = 'document'");
        std::int64_t all = query_count(conn, base);
        report.device_other = all - report.device_boards - report.device_documents;
    }
    if (table_exists(conn, "outbox")) {
        report.unsynced_changes = query_count(conn, "SELECT COUNT(*) FROM outbox WHERE workspace_id NOT LIKE 'vault:%'");
    }
    std::vector<std::string> kept = signout_kept_scopes(conn);
    if (table_exists(conn, "outbox_parked")) {
        const std::set<std::string> kept_set(kept.begin(), kept.end());
        Statement st = conn.prepare("SELECT workspace_id FROM outbox_parked WHERE workspace_id NOT LIKE 'vault:%'");
        while (st.step()) {
            if (!kept_set.contains(st.column_text(0))) ++report.refused_changes;
        }
    }
    for (const std::string& scope : kept) {
        if (scope.starts_with(kDevicePrefix)) continue;  // counted above, never listed
        report.kept_scopes.push_back(describe_scope(conn, scope));
    }
    return report;
}

Json signout_report_json(const SignoutReport& report) {
    Json scopes = Json::array();
    for (const SignoutScope& s : report.kept_scopes) {
        Json scope = Json::object();
        // Stored text need not be UTF-8; the interface gets it repaired
        // rather than no answer at all.
        scope["scopeId"] = utf8_lossy(s.scope_id);
        scope["kind"] = s.kind;
        scope["name"] = s.name ? Json(utf8_lossy(*s.name)) : Json(nullptr);
        scope["collections"] = s.collections;
        scope["requests"] = s.requests;
        scope["environments"] = s.environments;
        scope["records"] = s.records;
        scope["queuedChanges"] = s.queued_changes;
        scopes.push_back(std::move(scope));
    }
    Json out = Json::object();
    out["deviceBoards"] = report.device_boards;
    out["deviceDocuments"] = report.device_documents;
    out["deviceOther"] = report.device_other;
    out["unsyncedChanges"] = report.unsynced_changes;
    out["refusedChanges"] = report.refused_changes;
    out["keptScopes"] = std::move(scopes);
    out["databaseKeptWhole"] = report.database_kept_whole;
    return out;
}

SignoutReport account_local_only_summary(SyncDb& db, std::string_view user_id) {
    if (user_id.empty()) throw Error(std::string(kNeedsAccountId));
    SyncLocation location = with_sync_db_scope_check(db);
    if (!location.target || *location.target != user_id) throw Error(std::string(kOtherAccount));
    if (sidecar_exists(location.db_path)) {
        // An encrypted database survives the purge whole, so there is nothing
        // to count; this also works while it is still locked.
        SignoutReport whole;
        whole.database_kept_whole = true;
        return whole;
    }
    // The second take checks again that the database still belongs to
    // `user_id`: an account switch between the two takes is refused.
    return with_sync_conn_for_target(db, user_id, [](Connection& conn) { return signout_report(conn); });
}

}  // namespace zolvet::sync
