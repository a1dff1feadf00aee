// One SQLite connection of an extension's pool: the user's file opened as a
// plain database through the linked SQLCipher (no key), with foreign keys
// enforced, without URI names and without extension loading; an authorizer
// refuses the pragmas whose effect reaches past the file (SQLCipher's
// process-wide settings, heap limits, temporary folders) and every ATTACH
// and DETACH however the SQL text spells them (VACUUM INTO is an attach of
// its target; a plain VACUUM's private attach passes), and writers wait
// up to 5 s for each other. Used by one
// thread at a time (the pool hands it out); opening and every statement block.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "db/common/pool.h"
#include "db/common/pool_registry.h"

struct sqlite3;

namespace zolvet::db_sqlite {

struct SqliteSettings {
    std::string path;  // as the interface sent it, or ":memory:"
    bool create_if_missing = false;
};

class SqliteConnection {
public:
    // Throws Error with SQLite's message.
    static std::unique_ptr<SqliteConnection> open(const SqliteSettings& settings);
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    ~SqliteConnection();

    sqlite3* handle() const { return db_; }
    // Runs "SELECT 1"; throws Error with SQLite's message.
    void ping();
    // From another thread: interrupts the statement running on this connection.
    void cut();
    // Rolls back a transaction left open; false when the connection is still
    // inside one, or (a file's connection) when a call set a pragma or left a
    // temporary object: it must be closed, not reused.
    bool reset_for_reuse();
    // Called by the authorizer for a statement that sets session state.
    void note_session_change() { session_changed_ = true; }

private:
    SqliteConnection(sqlite3* db, bool memory);
    sqlite3* db_;
    bool memory_;
    bool session_changed_ = false;
};

// The text of the connection's last failure: the authorizer's reason for a
// refused statement, else SQLite's message. Call on the thread that ran it.
std::string sqlite_error_text(sqlite3* db);

using SqlitePool = db_common::Pool<SqliteConnection>;
using SqlitePoolHandle = std::shared_ptr<SqlitePool>;

// A pool for the settings, not yet opened. ":memory:" gets one connection
// that never expires: each connection of a larger pool would be a private
// database of its own, and a table made by one query would be missing in
// the next.
// `lane`: the database workers' lane of the pool's key.
SqlitePoolHandle make_sqlite_pool(SqliteSettings settings, std::string lane);

// The process-wide registry of open SQLite pools.
db_common::PoolRegistry<SqlitePoolHandle>& sqlite_pools();

// Set by a query command whose wait ended before its work did.
using AbandonedFlag = std::shared_ptr<const std::atomic<bool>>;

// Marks a connection as running an executor's statements from construction
// to destruction, so exit can interrupt the ones whose command has gone.
// Meanwhile a statement whose query is abandoned (stopped or timed out)
// ends within a thousand steps of the flag being set, every statement of
// that executor after it at its first steps; the connection's next user is
// never touched, as the check leaves with this object.
class ActiveStatements {
public:
    ActiveStatements(sqlite3* db, AbandonedFlag abandoned);
    ActiveStatements(const ActiveStatements&) = delete;
    ActiveStatements& operator=(const ActiveStatements&) = delete;
    ~ActiveStatements();

private:
    sqlite3* db_;
    AbandonedFlag abandoned_;
};

// At exit: interrupts every statement running now (its query answers that
// the program is closing), so none holds the shutdown, and from then on
// every statement as soon as its query is abandoned.
void interrupt_sqlite_statements_at_exit();
// Called when a query abandons its work (its statements end by their own
// check of the flag); once exiting, interrupts every statement at once.
void on_sqlite_work_abandoned();
// Whether the exit's interruption has begun: a statement interrupted then
// answers that the program is closing, not SQLite's "interrupted".
bool sqlite_exit_started();

}  // namespace zolvet::db_sqlite
