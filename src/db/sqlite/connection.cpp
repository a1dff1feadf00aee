#include "db/sqlite/connection.h"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/error.h"
#include "db/sqlite/sqlite_config.h"
#include "db/sqlite/statement_scan.h"

namespace zolvet::db_sqlite {
namespace {

std::mutex& active_mutex() {
    static std::mutex mu;
    return mu;
}
// Connections running an executor's statements; guarded by active_mutex().
std::map<sqlite3*, AbandonedFlag>& active() {
    static std::map<sqlite3*, AbandonedFlag> running;
    return running;
}

// Concurrent writers on one file wait this long for each other before
// SQLite answers "database is locked".
constexpr int kBusyTimeoutMs = 5000;

// Why the authorizer last refused a statement on this thread (statements
// are prepared on the thread that runs them, so the reason stays with them).
thread_local std::string refused_reason;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && starts_with_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

// Pragmas whose effect reaches past the connection's own file: SQLCipher's
// cipher_* settings are process-wide (defaults for every database opened
// later, including the account database, and a log file written anywhere),
// as are the heap limits and the temporary and data folders.
bool is_process_wide_pragma(std::string_view name) {
    return starts_with_ignoring_case(name, "cipher") || ends_with_ignoring_case(name, "_heap_limit") ||
           starts_with_ignoring_case(name, "temp_store_directory") ||
           starts_with_ignoring_case(name, "data_store_directory");
}

// Whether a statement being stepped on `db` is a VACUUM: SQLite rebuilds
// through an ATTACH of its target while it runs, so the attach the
// authorizer sees then is the VACUUM's, not one the SQL spelled.
bool vacuum_running(sqlite3* db) {
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st)) {
        if (!sqlite3_stmt_busy(st)) continue;
        const char* sql = sqlite3_sql(st);
        auto statements = split_sql_statements(sql ? sql : "");
        if (!statements.empty() && !statements.front().empty() && statements.front().front() == SqlToken{false, "vacuum"}) {
            return true;
        }
    }
    return false;
}

// Pragmas that take an argument and only read the file's schema or check
// and tidy the file: they leave the session as it was.
bool is_reading_pragma(std::string_view name) {
    static constexpr std::string_view kReading[] = {
        "table_info", "table_xinfo", "table_list", "index_info", "index_xinfo", "index_list",
        "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check", "wal_checkpoint",
        "incremental_vacuum", "optimize"};
    for (std::string_view reading : kReading) {
        if (name.size() == reading.size() && starts_with_ignoring_case(name, reading)) return true;
    }
    return false;
}

// An extension's SQL may change its own file and nothing else. Judged here,
// as SQLite reads the statement, so no spelling of the text gets past it.
int authorize(void* user_data, int action, const char* first, const char* second, const char*, const char*) {
    auto* conn = static_cast<SqliteConnection*>(user_data);
    if (action == SQLITE_PRAGMA && first && second && !is_reading_pragma(first)) conn->note_session_change();
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) {
        // A plain VACUUM attaches the empty name, a private temporary
        // database that reaches no file.
        if (action == SQLITE_ATTACH && first && *first == '\0') return SQLITE_OK;
        refused_reason = action == SQLITE_ATTACH && vacuum_running(conn->handle())
                             ? "VACUUM INTO is not allowed on an extension's SQLite connection"
                             : "ATTACH/DETACH is not allowed on an extension's SQLite connection";
        return SQLITE_DENY;
    }
    if (action == SQLITE_PRAGMA && first && is_process_wide_pragma(first)) {
        refused_reason = fmt::format("PRAGMA {} is not allowed on an extension's SQLite connection", first);
        return SQLITE_DENY;
    }
    if (action == SQLITE_FUNCTION && second && starts_with_ignoring_case(second, "load_extension") &&
        std::string_view(second).size() == std::string_view("load_extension").size()) {
        refused_reason = "load_extension is not allowed on an extension's SQLite connection";
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

}  // namespace

std::string sqlite_error_text(sqlite3* db) {
    std::string_view message = sqlite3_errmsg(db);
    // A refused pragma fails with SQLITE_AUTH, a refused function with
    // SQLITE_ERROR; both read "not authorized...". The attach a running
    // VACUUM makes fails the statement with SQLITE_AUTH's own text.
    if (!refused_reason.empty() && (message.starts_with("not authorized") || message == "authorization denied")) {
        return std::exchange(refused_reason, {});
    }
    return std::string(message);
}

std::unique_ptr<SqliteConnection> SqliteConnection::open(const SqliteSettings& settings) {
    // No SQLITE_OPEN_URI: the name is a file name and nothing else.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (settings.create_if_missing) flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(c_text(settings.path, "SQLite path"), &db, flags, nullptr);
    std::unique_ptr<SqliteConnection> conn(new SqliteConnection(db, settings.path == kMemoryPath));
    if (rc != SQLITE_OK) throw Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_set_authorizer(db, &authorize, conn.get());
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    rc = sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db));
    conn->session_changed_ = false;  // the start-up settings are the session's own
    return conn;
}

SqliteConnection::SqliteConnection(sqlite3* db, bool memory) : db_(db), memory_(memory) {}

SqliteConnection::~SqliteConnection() {
    if (db_) sqlite3_close_v2(db_);
}

namespace {
// How many virtual machine steps a statement runs between two looks at its flag.
constexpr int kAbandonCheckSteps = 1000;

int end_if_abandoned(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }
}  // namespace

ActiveStatements::ActiveStatements(sqlite3* db, AbandonedFlag abandoned) : db_(db), abandoned_(std::move(abandoned)) {
    // Nobody reads what an abandoned query goes on to compute, and a runaway
    // statement would keep a core and its connection for good.
    if (abandoned_) {
        sqlite3_progress_handler(db_, kAbandonCheckSteps, &end_if_abandoned,
                                 const_cast<std::atomic<bool>*>(abandoned_.get()));
    }
    std::lock_guard<std::mutex> lock(active_mutex());
    active()[db_] = abandoned_;
}

ActiveStatements::~ActiveStatements() {
    if (abandoned_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(active_mutex());
    active().erase(db_);
}

bool SqliteConnection::reset_for_reuse() {
    if (!sqlite3_get_autocommit(db_)) {
        // A transaction the last user left open would swallow the next user's
        // writes (and lose them when the connection closes): end it here.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        if (!sqlite3_get_autocommit(db_)) return false;
    }
    const bool session_changed = std::exchange(session_changed_, false);
    if (!memory_) {
        // What a call set in its session ends with the call: a pragma set
        // (query_only, case_sensitive_like, ignore_check_constraints, ...)
        // or a temporary object, which stands in for the file's own of that
        // name, so a later caller's writes would land in it and be lost
        // when the connection closes. The file's next connection has none.
        if (session_changed) return false;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT 1 FROM temp.sqlite_master LIMIT 1", -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return false;
        }
        const int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE;
    }
    // An in-memory database lives in its one connection, which must stay;
    // its foreign keys come back on, outside a transaction this touches no data.
    const bool restored = sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) == SQLITE_OK;
    session_changed_ = false;
    return restored;
}

void SqliteConnection::ping() {
    int rc = sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db_));
}

void SqliteConnection::cut() { sqlite3_interrupt(db_); }

SqlitePoolHandle make_sqlite_pool(SqliteSettings settings, std::string lane) {
    db_common::PoolSettings pool_settings;
    pool_settings.lane = std::move(lane);
    if (settings.path == kMemoryPath) {
        pool_settings.max_connections = 1;
        pool_settings.idle_timeout.reset();
        pool_settings.max_lifetime.reset();
    }
    db_common::PoolConnector<SqliteConnection> connector;
    // Opening a local file does not wait on anything the deadline could bound.
    connector.open = [settings = std::move(settings)](db_common::PoolClock::time_point) {
        return SqliteConnection::open(settings);
    };
    connector.ping = [](SqliteConnection& conn) {
        conn.ping();
        return true;
    };
    connector.reset = [](SqliteConnection& conn) { return conn.reset_for_reuse(); };
    return SqlitePool::create(std::move(pool_settings), std::move(connector));
}

db_common::PoolRegistry<SqlitePoolHandle>& sqlite_pools() {
    static db_common::PoolRegistry<SqlitePoolHandle> registry;
    return registry;
}

namespace {
// Set once the program exits.
std::atomic<bool>& exiting() {
    static std::atomic<bool> flag{false};
    return flag;
}
}  // namespace

void interrupt_sqlite_statements_at_exit() {
    exiting() = true;
    // Under the lock, so no connection is returned (and closed) meanwhile.
    std::lock_guard<std::mutex> lock(active_mutex());
    for (const auto& entry : active()) sqlite3_interrupt(entry.first);
}

bool sqlite_exit_started() { return exiting().load(); }

void on_sqlite_work_abandoned() {
    if (exiting()) interrupt_sqlite_statements_at_exit();
}

}  // namespace zolvet::db_sqlite
