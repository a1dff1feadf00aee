#include "db_sqlite/connection.h"

#include <sqlite3.h>

#include <mutex>
#include <set>

#include "core/error.h"
#include "db_sqlite/sqlite_config.h"

namespace zolvet::db_sqlite {
namespace {

std::mutex& open_handles_mutex() {
    static std::mutex mu;
    return mu;
}
// Every open connection, so exit can interrupt them; guarded by open_handles_mutex().
std::set<sqlite3*>& open_handles() {
    static std::set<sqlite3*> handles;
    return handles;
}

}  // namespace

std::unique_ptr<SqliteConnection> SqliteConnection::open(const SqliteSettings& settings) {
    // No SQLITE_OPEN_URI: the name is a file name and nothing else.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (settings.create_if_missing) flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(settings.path.c_str(), &db, flags, nullptr);
    std::unique_ptr<SqliteConnection> conn(new SqliteConnection(db));
    if (rc != SQLITE_OK) throw Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    rc = sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db));
    return conn;
}

SqliteConnection::SqliteConnection(sqlite3* db) : db_(db) {
    std::lock_guard<std::mutex> lock(open_handles_mutex());
    if (db_) open_handles().insert(db_);
}

SqliteConnection::~SqliteConnection() {
    if (!db_) return;
    {
        std::lock_guard<std::mutex> lock(open_handles_mutex());
        open_handles().erase(db_);
    }
    sqlite3_close_v2(db_);
}

void SqliteConnection::ping() {
    int rc = sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db_));
}

SqlitePoolHandle make_sqlite_pool(SqliteSettings settings) {
    db_common::PoolSettings pool_settings;
    if (settings.path == kMemoryPath) {
        pool_settings.max_connections = 1;
        pool_settings.idle_timeout.reset();
        pool_settings.max_lifetime.reset();
    }
    db_common::PoolConnector<SqliteConnection> connector;
    connector.open = [settings = std::move(settings)] { return SqliteConnection::open(settings); };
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

void interrupt_all_sqlite_statements() {
    std::lock_guard<std::mutex> lock(open_handles_mutex());
    for (sqlite3* db : open_handles()) sqlite3_interrupt(db);
}

}  // namespace zolvet::db_sqlite
