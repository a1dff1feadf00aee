#include "sync/db/sqlite.h"

#include <sqlcipher/sqlite3.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace zolvet::sync {
namespace {

std::string message_of(int rc, sqlite3* db) {
    if (db) {
        // sqlite3_errmsg describes the last failure on this connection; when
        // its code is not ours (e.g. a statement-level error code), fall back
        // to the generic description of rc.
        int last = sqlite3_extended_errcode(db);
        if (last == rc || (last & 0xff) == (rc & 0xff)) return sqlite3_errmsg(db);
    }
    return sqlite3_errstr(rc);
}

int checked_length(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) throw SqliteError(SQLITE_TOOBIG, "string or blob too big");
    return static_cast<int>(size);
}

}  // namespace

bool SqliteError::is_busy() const noexcept { return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED; }
bool SqliteError::is_constraint() const noexcept { return primary_code() == SQLITE_CONSTRAINT; }
bool SqliteError::is_not_a_database() const noexcept { return primary_code() == SQLITE_NOTADB; }

void check_sqlite(int rc, sqlite3* db, std::string_view prefix) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    std::string text(prefix);
    text += message_of(rc, db);
    throw SqliteError(rc, std::move(text));
}

std::string sql_quote_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out;
}

std::string sql_quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// ---- Connection --------------------------------------------------------------

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    // close_v2: statements still alive keep the handle until they finish, so
    // an owner that outlives its connection never touches freed memory.
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Connection Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
    int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
    if (options.uri) flags |= SQLITE_OPEN_URI;
    flags |= SQLITE_OPEN_NOMUTEX;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection conn(raw);  // owns the handle even when the open failed
    if (rc != SQLITE_OK) {
        std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        throw SqliteError(rc, std::move(msg));
    }
    sqlite3_extended_result_codes(raw, 1);
    check_sqlite(sqlite3_busy_timeout(raw, options.busy_timeout_ms), raw);
    return conn;
}

Connection Connection::open_memory() {
    OpenOptions o;
    o.uri = false;
    return open(":memory:", o);
}

void Connection::execute_batch(std::string_view sql) {
    // Prepared one statement at a time (not sqlite3_exec) so the batch need
    // not be NUL-terminated and every statement's error carries its message.
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    while (tail < end) {
        sqlite3_stmt* raw = nullptr;
        const char* next = nullptr;
        check_sqlite(sqlite3_prepare_v2(db_, tail, checked_length(static_cast<std::size_t>(end - tail)), &raw, &next), db_);
        Statement st(raw, db_);
        tail = next;
        if (!raw) continue;  // whitespace or a comment
        while (st.step()) {
        }
    }
}

Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    check_sqlite(sqlite3_prepare_v2(db_, sql.data(), checked_length(sql.size()), &raw, nullptr), db_);
    if (!raw) throw SqliteError(SQLITE_MISUSE, "empty SQL statement");
    return Statement(raw, db_);
}

void Connection::set_pragma(std::string_view name, std::string_view value) {
    std::string sql = "PRAGMA ";
    sql += name;
    sql += " = '";
    sql += sql_quote_literal(value);
    sql += "'";
    Statement st = prepare(sql);
    while (st.step()) {
    }
}

std::optional<std::string> Connection::pragma_text(std::string_view name) {
    std::string sql = "PRAGMA ";
    sql += name;
    Statement st = prepare(sql);
    if (!st.step()) return std::nullopt;
    return st.column_text(0);
}

void Connection::set_busy_timeout(int milliseconds) { check_sqlite(sqlite3_busy_timeout(db_, milliseconds), db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

bool Connection::rollback_open_transaction() noexcept {
    if (!in_transaction()) return false;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return true;
}

bool Connection::table_exists(std::string_view table) {
    return query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)", table);
}

std::filesystem::path Connection::file_path() const {
    const char* f = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
    return f ? std::filesystem::path(f) : std::filesystem::path();
}

// ---- Statement ---------------------------------------------------------------

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(o.stmt_, nullptr);
        db_ = o.db_;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
    check_sqlite(sqlite3_bind_int64(stmt_, index, value), db_);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check_sqlite(sqlite3_bind_double(stmt_, index, value), db_);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // Empty views may carry a null data pointer, which SQLite reads as NULL.
    const char* data = text.data() ? text.data() : "";
    check_sqlite(sqlite3_bind_text(stmt_, index, data, checked_length(text.size()), SQLITE_TRANSIENT), db_);
    return *this;
}

Statement& Statement::bind(int index, std::span<const std::byte> blob) {
    static const std::byte kEmpty{};
    const void* data = blob.data() ? static_cast<const void*>(blob.data()) : &kEmpty;
    check_sqlite(sqlite3_bind_blob(stmt_, index, data, checked_length(blob.size()), SQLITE_TRANSIENT), db_);
    return *this;
}

Statement& Statement::bind(int index, Null) {
    check_sqlite(sqlite3_bind_null(stmt_, index), db_);
    return *this;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    check_sqlite(rc, db_);
    return false;
}

std::int64_t Statement::run() {
    while (step()) {
    }
    return sqlite3_changes64(db_);
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
    const char* n = sqlite3_column_name(stmt_, index);
    return n ? n : "";
}

ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Float;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
    const unsigned char* t = sqlite3_column_text(stmt_, index);
    int n = sqlite3_column_bytes(stmt_, index);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::byte> Statement::column_blob(int index) const {
    const void* b = sqlite3_column_blob(stmt_, index);
    int n = sqlite3_column_bytes(stmt_, index);
    if (!b || n <= 0) return {};
    const auto* p = static_cast<const std::byte*>(b);
    return std::vector<std::byte>(p, p + n);
}

// ---- Transaction -------------------------------------------------------------

Transaction::Transaction(Connection& conn, TxMode mode) : conn_(conn) {
    switch (mode) {
        case TxMode::Deferred: conn_.execute_batch("BEGIN DEFERRED"); break;
        case TxMode::Immediate: conn_.execute_batch("BEGIN IMMEDIATE"); break;
        case TxMode::Exclusive: conn_.execute_batch("BEGIN EXCLUSIVE"); break;
    }
    active_ = true;
}

Transaction::~Transaction() {
    if (!active_) return;
    // Destructors must not throw; a failed rollback leaves the transaction to
    // SQLite, which rolls it back when the connection closes or begins anew.
    conn_.rollback_open_transaction();
}

void Transaction::commit() {
    try {
        conn_.execute_batch("COMMIT");
    } catch (const SqliteError&) {
        conn_.rollback_open_transaction();
        active_ = false;
        throw;
    }
    active_ = false;
}

void Transaction::rollback() {
    active_ = false;
    if (conn_.in_transaction()) conn_.execute_batch("ROLLBACK");
}

const std::optional<std::string>& sqlcipher_version() {
    static const std::optional<std::string> version = []() -> std::optional<std::string> {
        try {
            Connection mem = Connection::open_memory();
            auto v = mem.pragma_text("cipher_version");
            if (v && !v->empty()) return v;
        } catch (const SqliteError&) {
            // A plain SQLite ignores the unknown pragma; any failure here
            // means the same: no cipher support.
        }
        return std::nullopt;
    }();
    return version;
}

}  // namespace zolvet::sync
