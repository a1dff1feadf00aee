#include "sync/db/sqlite.h"

#include <sqlcipher/sqlite3.h>

#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/c_text.h"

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

namespace detail {

// The statements a connection keeps, one idle statement per SQL text at
// most. Entries are nodes of an unordered_map, so a handed-out statement
// can point at its entry until it comes back. The mutex makes hand-out and
// return atomic, so one statement never has two holders even if two
// threads reach the cache at once.
class StatementCache {
public:
    struct Entry {
        sqlite3_stmt* idle = nullptr;  // reset, bindings cleared
        int out = 0;                   // statements of this text held now
        bool stale = false;            // held ones are finalized on return
        std::uint64_t used = 0;        // for evicting the least recently used
    };

    explicit StatementCache(sqlite3* db) : db_(db) {}
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache() { close(); }

    // The idle statement of `sql` (or null: prepare a new one) and the entry
    // it returns to. Null entry: the cache is closed.
    std::pair<sqlite3_stmt*, Entry*> take(std::string_view sql) {
        std::lock_guard lock(mu_);
        if (!db_) return {nullptr, nullptr};
        auto it = entries_.find(sql);
        if (it == entries_.end()) {
            if (entries_.size() >= kMaxEntries) evict_one();
            it = entries_.emplace(std::string(sql), Entry{}).first;
        }
        Entry& entry = it->second;
        if (entry.out == 0) entry.stale = false;
        entry.used = ++tick_;
        ++entry.out;
        return {std::exchange(entry.idle, nullptr), &entry};
    }

    // Takes back a statement handed out for `entry` (stmt may be null when
    // its prepare failed). Reset and cleared here, so a statement left
    // half-stepped by an exception holds no read snapshot and no bound
    // bytes while it waits, and its next holder starts clean.
    void give_back(sqlite3_stmt* stmt, Entry* entry, bool reusable) noexcept {
        std::lock_guard lock(mu_);
        if (stmt) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
        --entry->out;
        if (stmt && db_ && reusable && !entry->stale && !entry->idle) {
            entry->idle = stmt;
            return;
        }
        if (stmt) sqlite3_finalize(stmt);
        if (entry->out == 0 && entry->stale && !entry->idle) erase(entry);
    }

    void clear() noexcept {
        std::lock_guard lock(mu_);
        drop_all();
    }

    // Finalizes the idle statements; held ones finalize on return.
    void close() noexcept {
        std::lock_guard lock(mu_);
        drop_all();
        db_ = nullptr;
    }

    std::size_t idle_count() const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& [sql, entry] : entries_) n += entry.idle ? 1 : 0;
        return n;
    }

private:
    // Enough for every fixed statement of the program; SQL built around
    // names or list lengths may add more, and the oldest idle one then goes.
    static constexpr std::size_t kMaxEntries = 512;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    void drop_all() noexcept {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.idle) sqlite3_finalize(std::exchange(it->second.idle, nullptr));
            if (it->second.out == 0) {
                it = entries_.erase(it);
            } else {
                it->second.stale = true;
                ++it;
            }
        }
    }

    void evict_one() noexcept {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.out != 0) continue;
            if (oldest == entries_.end() || it->second.used < oldest->second.used) oldest = it;
        }
        if (oldest == entries_.end()) return;
        if (oldest->second.idle) sqlite3_finalize(oldest->second.idle);
        entries_.erase(oldest);
    }

    void erase(Entry* entry) noexcept {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (&it->second == entry) {
                entries_.erase(it);
                return;
            }
        }
    }

    mutable std::mutex mu_;  // guards db_, entries_ and tick_
    sqlite3* db_;            // null once the connection closed
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
    std::uint64_t tick_ = 0;
};

}  // namespace detail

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

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<detail::StatementCache>(db)) {}

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        db_ = std::exchange(o.db_, nullptr);
        cache_ = std::move(o.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    // The kept statements go first, or close_v2 would leave the file open
    // as a zombie handle until they were finalized.
    if (cache_) std::exchange(cache_, nullptr)->close();
    // close_v2: statements still alive keep the handle until they finish, so
    // an owner that outlives its connection never touches freed memory.
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

void Connection::clear_statement_cache() noexcept {
    if (cache_) cache_->clear();
}

std::size_t Connection::cached_statements_for_test() const { return cache_ ? cache_->idle_count() : 0; }

Connection Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
    int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
    if (options.uri) flags |= SQLITE_OPEN_URI;
    flags |= SQLITE_OPEN_NOMUTEX;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(c_text(path.native(), "path"), &raw, flags, nullptr);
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
    bool writes = false;
    struct DropKeptOnWrite {
        Connection& conn;
        bool& writes;
        ~DropKeptOnWrite() {
            if (writes) conn.clear_statement_cache();
        }
    } drop{*this, writes};
    while (tail < end) {
        sqlite3_stmt* raw = nullptr;
        const char* next = nullptr;
        check_sqlite(sqlite3_prepare_v2(db_, tail, checked_length(static_cast<std::size_t>(end - tail)), &raw, &next), db_);
        Statement st(raw, db_);
        tail = next;
        if (!raw) continue;  // whitespace or a comment
        // Transaction control and plain reads leave the schema alone; any
        // other statement may change it.
        if (!sqlite3_stmt_readonly(raw)) writes = true;
        while (st.step()) {
        }
    }
}

Statement Connection::prepare(std::string_view sql) {
    if (!cache_) return prepare_uncached(sql);
    auto [kept, entry] = cache_->take(sql);
    if (!entry) return prepare_uncached(sql);
    Statement st(kept, db_);
    st.cache_ = cache_;
    st.slot_ = entry;
    if (kept) return st;
    // SQLITE_PREPARE_PERSISTENT: the statement lives long, so SQLite keeps
    // it out of the connection's small lookaside memory.
    int rc = sqlite3_prepare_v3(db_, sql.data(), checked_length(sql.size()), SQLITE_PREPARE_PERSISTENT, &st.stmt_,
                                nullptr);
    check_sqlite(rc, db_);  // st returns its empty slot on the way out
    if (!st.stmt_) throw SqliteError(SQLITE_MISUSE, "empty SQL statement");
    return st;
}

Statement Connection::prepare_uncached(std::string_view sql) {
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
    Statement st = prepare_uncached(sql);
    while (st.step()) {
    }
}

std::optional<std::string> Connection::pragma_text(std::string_view name) {
    std::string sql = "PRAGMA ";
    sql += name;
    Statement st = prepare_uncached(sql);
    if (!st.step()) return std::nullopt;
    return st.column_text(0);
}

void Connection::set_busy_timeout(int milliseconds) { check_sqlite(sqlite3_busy_timeout(db_, milliseconds), db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

std::int64_t Connection::data_version() { return query_one<std::int64_t>("PRAGMA data_version"); }

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

bool Connection::rollback_open_transaction() noexcept {
    if (!in_transaction()) return false;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return true;
}

bool Connection::table_exists(std::string_view table) {
    return query_one<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)", table);
}

void Connection::set_wal_hook(WalHook hook, void* arg) noexcept {
    if (db_) sqlite3_wal_hook(db_, hook, arg);
}

void Connection::set_progress_handler(int ops, ProgressHandler handler, void* arg) noexcept {
    if (db_) sqlite3_progress_handler(db_, ops, handler, arg);
}

void Connection::checkpoint_passive(sqlite3* db) noexcept {
    if (db) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

std::filesystem::path Connection::file_path() const {
    const char* f = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
    return f ? std::filesystem::path(f) : std::filesystem::path();
}

// ---- Statement ---------------------------------------------------------------

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        release();
        stmt_ = std::exchange(o.stmt_, nullptr);
        db_ = o.db_;
        cache_ = std::move(o.cache_);
        slot_ = std::exchange(o.slot_, nullptr);
        reusable_ = o.reusable_;
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
    if (cache_) {
        auto* entry = static_cast<detail::StatementCache::Entry*>(std::exchange(slot_, nullptr));
        std::exchange(cache_, nullptr)->give_back(std::exchange(stmt_, nullptr), entry, reusable_);
        return;
    }
    if (stmt_) sqlite3_finalize(std::exchange(stmt_, nullptr));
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

Statement& Statement::bind_static(int index, std::span<const std::byte> blob) {
    static const std::byte kEmpty{};
    const void* data = blob.data() ? static_cast<const void*>(blob.data()) : &kEmpty;
    check_sqlite(sqlite3_bind_blob(stmt_, index, data, checked_length(blob.size()), SQLITE_STATIC), db_);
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
    // A failed statement (a schema it could not re-prepare against, a busy
    // database) is not worth keeping: the next holder prepares afresh.
    reusable_ = false;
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

std::string_view Statement::column_text_view(int index) const {
    const unsigned char* t = sqlite3_column_text(stmt_, index);
    int n = sqlite3_column_bytes(stmt_, index);
    return t ? std::string_view(reinterpret_cast<const char*>(t), static_cast<std::size_t>(n)) : std::string_view();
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
        case TxMode::Deferred: conn_.prepare("BEGIN DEFERRED").run(); break;
        case TxMode::Immediate: conn_.prepare("BEGIN IMMEDIATE").run(); break;
        case TxMode::Exclusive: conn_.prepare("BEGIN EXCLUSIVE").run(); break;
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
        conn_.prepare("COMMIT").run();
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

