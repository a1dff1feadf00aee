// The one SQLite layer of the program: a connection, a prepared statement and
// a transaction guard, each owning its handle. Every subsystem that reads or
// writes a database goes through these types; sqlite3.h stays in sqlite.cpp.
//
// All sqlite3_* calls bind to SQLCipher (the library this target links), so
// the same types open plain and encrypted account databases.
//
// Failures throw SqliteError, a zolvet::Error whose text is the library's own
// message ("no such table: x", "UNIQUE constraint failed: t.c"); callers that
// must word a failure ("migration 3 failed: " + error) catch it and prefix.
//
// A Connection is not thread-safe (it is opened without SQLite's own mutex):
// one thread at a time, which the account database guarantees with its lock.
//
// A connection keeps the statements it prepares, by SQL text: prepare()
// hands out a kept statement (reset, no bindings) when one is idle, and a
// Statement going out of scope returns to the connection reset and with its
// bindings cleared, also when an exception left it half-stepped. A kept
// statement is handed to one holder at a time: a second prepare() of the
// same text while the first is held (a nested loop, another thread) gets a
// statement of its own. The kept statements are finalized when the
// connection closes and dropped when a batch changes the schema.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zolvet::sync {

// A failure reported by SQLite. text() is the library's message (optionally
// after a prefix given by the thrower); code() the extended result code.
class SqliteError : public Error {
public:
    SqliteError(int code, std::string text) : Error(std::move(text)), code_(code) {}
    int code() const noexcept { return code_; }
    int primary_code() const noexcept { return code_ & 0xff; }
    bool is_busy() const noexcept;        // SQLITE_BUSY or SQLITE_LOCKED
    bool is_constraint() const noexcept;  // SQLITE_CONSTRAINT (CHECK, UNIQUE, NOT NULL ...)
    bool is_not_a_database() const noexcept;  // SQLITE_NOTADB: wrong key or not SQLite at all

private:
    int code_;
};

// Throws SqliteError(rc, prefix + message of `db`) unless rc is SQLITE_OK,
// SQLITE_ROW or SQLITE_DONE. `db` may be null (then the code's description
// is the message).
void check_sqlite(int rc, sqlite3* db, std::string_view prefix = {});

// The text with every single quote doubled, for use inside '...'.
std::string sql_quote_literal(std::string_view text);
// An identifier in double quotes with embedded double quotes doubled.
std::string sql_quote_identifier(std::string_view name);

// The SQL NULL, for binding.
struct Null {};
inline constexpr Null kNull{};

enum class ColumnType { Integer, Float, Text, Blob, Null };

struct OpenOptions {
    bool create = true;       // SQLITE_OPEN_CREATE
    bool read_only = false;   // SQLITE_OPEN_READONLY instead of READWRITE
    bool uri = true;          // SQLITE_OPEN_URI
    int busy_timeout_ms = 5000;
};

class Statement;

namespace detail {
class StatementCache;
}

class Connection {
public:
    Connection() = default;  // closed
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    ~Connection();

    // Opens (without SQLite's per-connection mutex, with extended result
    // codes). Throws SqliteError with the library's message; the handle is
    // released on failure.
    static Connection open(const std::filesystem::path& path, const OpenOptions& options = {});
    // A private in-memory database.
    static Connection open_memory();

    bool is_open() const noexcept { return db_ != nullptr; }
    explicit operator bool() const noexcept { return is_open(); }
    // Closes now (waits for nothing: unfinalized statements keep the handle
    // alive until they finish). Closing a closed connection does nothing.
    void close() noexcept;

    // Runs a batch of statements (no parameters), e.g. a migration. Its
    // statements are not kept (a batch may carry a key); a batch that
    // writes drops the kept statements, so a schema change never meets a
    // statement prepared against the old schema.
    void execute_batch(std::string_view sql);
    // Runs one statement with positional parameters ?1, ?2 ...; answers the
    // number of rows it changed.
    template <class... Args>
    std::int64_t execute(std::string_view sql, const Args&... args);

    // A kept statement for this SQL text (see the header comment).
    Statement prepare(std::string_view sql);
    // A statement the connection does not keep: finalized when the caller
    // drops it. For SQL built once (or holding something secret).
    Statement prepare_uncached(std::string_view sql);
    // Finalizes every idle kept statement; those held now are finalized
    // when their holders drop them.
    void clear_statement_cache() noexcept;
    // Idle kept statements, for tests.
    std::size_t cached_statements_for_test() const;

    // The first column of the first row, or nullopt when there is no row.
    template <class T, class... Args>
    std::optional<T> query_optional(std::string_view sql, const Args&... args);
    // The first column of the first row; throws SqliteError
    // "Query returned no rows" when there is none.
    template <class T, class... Args>
    T query_one(std::string_view sql, const Args&... args);

    // "PRAGMA <name> = '<value>'" (name from our own code only); the pragma's
    // answer row, if any, is read and dropped.
    void set_pragma(std::string_view name, std::string_view value);
    // The first column of "PRAGMA <name>" as text; nullopt when it answers no row.
    std::optional<std::string> pragma_text(std::string_view name);

    void set_busy_timeout(int milliseconds);
    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    // Rows changed through this connection since it opened.
    std::int64_t total_changes() const;
    // PRAGMA data_version: moves when another connection commits a change.
    // With total_changes() it tells a reader whether anything was written
    // since it last looked.
    std::int64_t data_version();
    // True while a transaction is open on the connection.
    bool in_transaction() const;
    // ROLLBACK when a transaction is open; answers whether one was. Never throws.
    bool rollback_open_transaction() noexcept;
    bool table_exists(std::string_view table);
    std::filesystem::path file_path() const;  // empty for in-memory databases

    // Replaces SQLite's automatic checkpoint on this connection: `hook` runs
    // after each commit with the write-ahead log's frame count (on the
    // committing thread, inside the commit) and should answer 0.
    using WalHook = int (*)(void* arg, sqlite3* db, const char* schema, int pages);
    void set_wal_hook(WalHook hook, void* arg) noexcept;
    // `handler` runs on the connection's thread about every `ops` steps of
    // its statements (counted over a kept statement's runs); a handler that
    // answers nonzero interrupts the statement running (SQLite's
    // "interrupted"). Replaces the handler set before.
    using ProgressHandler = int (*)(void* arg);
    void set_progress_handler(int ops, ProgressHandler handler, void* arg) noexcept;
    // A passive checkpoint of `db` now (what the automatic one does); a
    // failure, such as a busy reader, is left to the next one.
    static void checkpoint_passive(sqlite3* db) noexcept;

    // The raw handle for the rare caller that needs an API not wrapped here.
    sqlite3* handle() const noexcept { return db_; }

private:
    explicit Connection(sqlite3* db);
    sqlite3* db_ = nullptr;
    // Shared with the statements handed out, which return to it (or, once
    // the connection closed, finalize themselves) when dropped.
    std::shared_ptr<detail::StatementCache> cache_;
};

class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& o) noexcept
        : stmt_(std::exchange(o.stmt_, nullptr)),
          db_(o.db_),
          cache_(std::move(o.cache_)),
          slot_(std::exchange(o.slot_, nullptr)),
          reusable_(o.reusable_) {}
    Statement& operator=(Statement&& o) noexcept;
    ~Statement();

    // Parameters are 1-based, as in SQL (?1).
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, unsigned value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::span<const std::byte> blob);
    Statement& bind(int index, const std::vector<std::byte>& blob) { return bind(index, std::span<const std::byte>(blob)); }
    Statement& bind(int index, Null);
    // Binds without copying: the bytes must stay alive and unchanged until
    // the statement is dropped or rebound (for large blobs).
    Statement& bind_static(int index, std::span<const std::byte> blob);
    Statement& bind(int index, std::nullopt_t) { return bind(index, kNull); }
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, kNull);
    }
    // Binds args to ?1, ?2 ... in order.
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }
    int parameter_count() const;

    // Advances; true when a row is available, false when the statement is
    // done. A failed step keeps the statement from being kept for reuse.
    bool step();
    // Steps to the end; answers the connection's changes() afterwards.
    std::int64_t run();
    void reset();
    void clear_bindings();

    int column_count() const;
    std::string column_name(int index) const;
    ColumnType column_type(int index) const;
    bool column_is_null(int index) const { return column_type(index) == ColumnType::Null; }
    std::int64_t column_int64(int index) const;
    double column_double(int index) const;
    std::string column_text(int index) const;  // NULL reads as ""
    // The same text without a copy: valid until the statement steps, is
    // reset or is dropped.
    std::string_view column_text_view(int index) const;
    std::vector<std::byte> column_blob(int index) const;

    // Typed read: std::int64_t, int, bool, double, std::string,
    // std::vector<std::byte>, or std::optional of one of them (NULL -> nullopt).
    template <class T>
    T get(int index) const;

    sqlite3_stmt* handle() const noexcept { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    // Returns the statement to its cache, or finalizes it.
    void release() noexcept;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;  // borrowed, for error messages
    std::shared_ptr<detail::StatementCache> cache_;  // null: not kept
    void* slot_ = nullptr;  // the cache's entry for this SQL text
    bool reusable_ = true;  // false after a failed step
};

enum class TxMode { Deferred, Immediate, Exclusive };

// BEGIN on construction; the destructor rolls back unless commit() ran, so
// every early return or throw leaves nothing half-written. A failing
// rollback in the destructor is ignored (the connection then rolls back on
// its own when it closes).
class Transaction {
public:
    explicit Transaction(Connection& conn, TxMode mode = TxMode::Deferred);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // COMMIT; when it fails the transaction is rolled back and the
    // SqliteError is thrown.
    void commit();
    // ROLLBACK now; throws on failure.
    void rollback();
    bool active() const { return active_; }
    Connection& connection() { return conn_; }

private:
    Connection& conn_;
    bool active_ = false;
};

// A transaction of the work's own when the connection is outside one; inside
// one (a shared commit, where each write has its own savepoint) it joins it,
// and the enclosing savepoint gives the work its all-or-nothing.
class JoinedTransaction {
public:
    explicit JoinedTransaction(Connection& conn) {
        if (!conn.in_transaction()) own_.emplace(conn);
    }
    void commit() {
        if (own_) own_->commit();
    }

private:
    std::optional<Transaction> own_;
};

// The SQLCipher version ("4.6.1 community"), asked once per process with
// PRAGMA cipher_version on a private in-memory database; nullopt when the
// linked library is a plain SQLite (it does not know the pragma).
const std::optional<std::string>& sqlcipher_version();

// ---- templates -------------------------------------------------------------

template <class... Args>
std::int64_t Connection::execute(std::string_view sql, const Args&... args) {
    Statement st = prepare(sql);
    st.bind_all(args...);
    return st.run();
}

template <class T, class... Args>
std::optional<T> Connection::query_optional(std::string_view sql, const Args&... args) {
    Statement st = prepare(sql);
    st.bind_all(args...);
    if (!st.step()) return std::nullopt;
    return st.template get<T>(0);
}

template <class T, class... Args>
T Connection::query_one(std::string_view sql, const Args&... args) {
    Statement st = prepare(sql);
    st.bind_all(args...);
    if (!st.step()) throw SqliteError(101 /* SQLITE_DONE */, "Query returned no rows");
    return st.template get<T>(0);
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
T Statement::get(int index) const {
    if constexpr (detail::IsOptional<T>::value) {
        if (column_is_null(index)) return std::nullopt;
        return get<typename T::value_type>(index);
    } else if constexpr (std::is_same_v<T, bool>) {
        return column_int64(index) != 0;
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(column_int64(index));
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(column_double(index));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return column_text(index);
    } else if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
        return column_blob(index);
    } else {
        static_assert(sizeof(T) == 0, "unsupported column type");
    }
}

}  // namespace zolvet::sync
