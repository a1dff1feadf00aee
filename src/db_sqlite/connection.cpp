/*
 * Opens SQLite connections, builds their pools and keeps a list of the connections that are
 * running statements. ActiveStatements adds a connection to that list for its lifetime, together
 * with the flag that tells whether anyone still waits for the work. At exit the list is walked
 * under its mutex and the abandoned statements are interrupted.
 */
#include "db_sqlite/connection.h"

#include <sqlite3.h>

#include <mutex>
#include <map>

#include "core/error.h"
#include "db_sqlite/sqlite_config.h"

namespace zolvet::db_sqlite {
namespace {

std::mutex& active_mutex() {
    static std::mutex mu;
    return mu;
}
// Connections running an executor's statements; guarded by active_mutex().
std::map<sqlite3*, AbandonedFlag>& active() {
    // Keyed by the raw handle, so a connection has at most one entry.
    static std::map<sqlite3*, AbandonedFlag> running;
    return running;
}

}  // namespace

std::unique_ptr<SqliteConnection> SqliteConnection::open(const SqliteSettings& settings) {
    // No SQLITE_OPEN_URI: the name is a file name and nothing else.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    // Without this flag a missing file is an error, not a new empty database.
    if (settings.create_if_missing) flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(settings.path.c_str(), &db, flags, nullptr);
    // SQLite usually returns a handle even when opening fails, and it must be closed; so it gets
    // its owner before the result is checked.
    std::unique_ptr<SqliteConnection> conn(new SqliteConnection(db));
    // The handle is null only when SQLite could not allocate it, and then the code alone supplies
    // the message.
    if (rc != SQLITE_OK) throw Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // Turns off both the C call and the SQL function load_extension().
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // SQLite keeps this setting per connection, not in the file, so each new connection needs it.
    rc = sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db));
    return conn;
}

SqliteConnection::SqliteConnection(sqlite3* db) : db_(db) {}

SqliteConnection::~SqliteConnection() {
    // The v2 call puts off the real close while statements are still unfinalized.
    if (db_) sqlite3_close_v2(db_);
}

// The connection must stay checked out for as long as this object lives.
ActiveStatements::ActiveStatements(sqlite3* db, AbandonedFlag abandoned) : db_(db) {
    std::lock_guard<std::mutex> lock(active_mutex());
    active()[db_] = std::move(abandoned);
}

ActiveStatements::~ActiveStatements() {
    // Waits for a running interrupt pass, so the handle cannot be closed under it.
    std::lock_guard<std::mutex> lock(active_mutex());
    active().erase(db_);
}

void SqliteConnection::ping() {
    int rc = sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db_));
}

SqlitePoolHandle make_sqlite_pool(SqliteSettings settings) {
    db_common::PoolSettings pool_settings;
    // An in-memory database lives and dies with its connection. A second connection would see a
    // different, empty database, and an idle or lifetime limit would discard the data.
    if (settings.path == kMemoryPath) {
        pool_settings.max_connections = 1;
        pool_settings.idle_timeout.reset();
        pool_settings.max_lifetime.reset();
    }
    // The settings are moved into the connector below, so the path test has to come first.
    db_common::PoolConnector<SqliteConnection> connector;
    // Opening a local file does not wait on anything the deadline could bound.
    connector.open = [settings = std::move(settings)](db_common::PoolClock::time_point) {
        return SqliteConnection::open(settings);
    };
    connector.ping = [](SqliteConnection& conn) {
        conn.ping();
        return true;
    };
    return SqlitePool::create(std::move(pool_settings), std::move(connector));
}

db_common::PoolRegistry<SqlitePoolHandle>& sqlite_pools() {
    static db_common::PoolRegistry<SqlitePoolHandle> registry;
    return registry;
}

namespace {
// Set once the program exits.
std::atomic<bool>& exiting() {
    // Atomic because it is read without the mutex.
    static std::atomic<bool> flag{false};
    return flag;
}
}  // namespace

void interrupt_abandoned_sqlite_statements() {
    // Set before the walk: work flagged too late to be seen by it finds this true in
    // on_sqlite_work_abandoned and starts another walk.
    exiting() = true;
    // Under the lock, so no connection is returned (and closed) meanwhile.
    std::lock_guard<std::mutex> lock(active_mutex());
    for (const auto& [db, abandoned] : active()) {
        // An entry without a flag, or whose caller still waits, is left to run.
        if (abandoned && abandoned->load()) sqlite3_interrupt(db);
    }
}

void on_sqlite_work_abandoned() {
    if (exiting()) interrupt_abandoned_sqlite_statements();
}

}  // namespace zolvet::db_sqlite
