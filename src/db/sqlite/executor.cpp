#include "db/sqlite/executor.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/error.h"
#include "core/utf8.h"
#include "core/utf8_check.h"
#include "db/common/cells.h"
#include "db/common/pool_registry.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/statement_scan.h"

namespace zolvet::db_sqlite {
namespace {

using db_common::QueryResult;

constexpr std::string_view kMultipleStatements = "Multiple SQL statements are not allowed here";
constexpr std::string_view kMultiWithParams = "multiStatement queries do not accept bound parameters";
constexpr std::string_view kEndedInTransaction = "the call ended inside a transaction: its changes were rolled back";

// Called when the call's statements are done, before it answers. A
// transaction begun and not committed is rolled back at the hand-back, so
// the call must not answer its writes as saved; one that never took the
// write lock changed nothing.
void finish_call(sqlite3* db) {
    if (!sqlite3_get_autocommit(db) && sqlite3_txn_state(db, nullptr) == SQLITE_TXN_WRITE) {
        throw Error(std::string(kEndedInTransaction));
    }
}
constexpr std::string_view kNotConnected = "Not connected";

struct StatementFree {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFree>;

[[noreturn]] void fail(sqlite3* db) {
    // Not an Error: the command then answers "<command> task failed: the
    // program is closing", as the calls the runtime cancels at exit do.
    if (sqlite3_errcode(db) == SQLITE_INTERRUPT && sqlite_exit_started()) throw std::runtime_error("the program is closing");
    // The message may quote a name from the file's schema, whose bytes are the file's.
    throw Error(utf8_lossy(sqlite_error_text(db)));
}

enum class Kind { Float, Integer, Boolean, Bytes, Text };

Kind kind_of(std::string_view type_name) {
    if (type_name == "REAL" || type_name == "NUMERIC") return Kind::Float;
    if (type_name == "INTEGER") return Kind::Integer;
    if (type_name == "BOOLEAN") return Kind::Boolean;
    if (type_name == "BLOB") return Kind::Bytes;
    return Kind::Text;
}

const char* storage_class_name(int storage_class) {
    switch (storage_class) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

std::string_view column_bytes(sqlite3_stmt* stmt, int column, bool as_text) {
    const void* data = as_text ? static_cast<const void*>(sqlite3_column_text(stmt, column))
                               : sqlite3_column_blob(stmt, column);
    int size = sqlite3_column_bytes(stmt, column);
    if (!data || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// Writes one cell; a value the column's kind cannot take is the undecoded marker.
void append_cell(std::string& out, sqlite3_stmt* stmt, int column, int storage, std::string_view type_name) {
    if (storage == SQLITE_NULL) return db_common::append_null_cell(out);
    switch (kind_of(type_name)) {
        case Kind::Integer:
            if (storage == SQLITE_INTEGER) return db_common::append_int64_cell(out, sqlite3_column_int64(stmt, column));
            break;
        case Kind::Float:
            if (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT) {
                return db_common::append_double_cell(out, sqlite3_column_double(stmt, column));
            }
            break;
        case Kind::Boolean:
            if (storage == SQLITE_INTEGER) return db_common::append_bool_cell(out, sqlite3_column_int64(stmt, column) != 0);
            break;
        case Kind::Bytes:
            if (storage == SQLITE_BLOB || storage == SQLITE_TEXT) {
                return db_common::append_bytes_cell(out, column_bytes(stmt, column, false));
            }
            break;
        case Kind::Text:
            if (storage != SQLITE_BLOB) {
                std::string_view text = column_bytes(stmt, column, true);
                if (is_valid_utf8(text)) return db_common::append_text_cell(out, text);
            }
            break;
    }
    db_common::append_undecoded_cell(out, type_name);
}

// The type names of a statement's columns from their declared types; empty
// where the column has none (an expression), to be taken from each value.
std::vector<std::string> declared_type_names(sqlite3_stmt* stmt, int columns) {
    std::vector<std::string> names(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
        const char* declared = sqlite3_column_decltype(stmt, i);
        if (declared && *declared) names[static_cast<std::size_t>(i)] = sqlite_type_name(declared, SQLITE_NULL);
    }
    return names;
}

std::vector<std::string> column_names(sqlite3_stmt* stmt) {
    int count = sqlite3_column_count(stmt);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        names.push_back(utf8_lossy(name ? name : ""));  // a file's schema may hold any bytes
    }
    return names;
}

// What one statement leaves besides its rows.
struct Completion {
    std::uint64_t affected = 0;
    std::int64_t last_insert_id = 0;  // 0: it inserted nothing
};

// Rows and limit of the record being collected.
struct RowSet {
    std::vector<std::string> columns;
    db_common::RowBuffer rows;
    bool truncated = false;
    bool empty() const { return columns.empty() && rows.empty(); }
};

// Steps one prepared statement to its end, collecting rows into `set`.
// The counters are the statement's own: the connection-wide ones would
// report an earlier statement's numbers for a read or a table change.
Completion run_statement(sqlite3* db, sqlite3_stmt* stmt, RowSet& set, std::optional<std::uint32_t> max_rows) {
    sqlite3_set_last_insert_rowid(db, 0);
    const sqlite3_int64 changes_before = sqlite3_total_changes64(db);
    const int columns = sqlite3_column_count(stmt);
    std::vector<std::string> declared = declared_type_names(stmt, columns);
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) fail(db);
        if (set.columns.empty()) set.columns = column_names(stmt);
        if (max_rows && set.rows.size() >= *max_rows) {
            set.truncated = true;
            continue;
        }
        std::string& row = set.rows.open_row();
        row.push_back('[');
        for (int i = 0; i < columns; ++i) {
            if (i) row.push_back(',');
            int storage = sqlite3_column_type(stmt, i);
            const std::string& type = declared[static_cast<std::size_t>(i)];
            append_cell(row, stmt, i, storage, type.empty() ? std::string_view(storage_class_name(storage)) : type);
        }
        row.push_back(']');
        set.rows.close_row();
    }
    Completion done;
    done.affected = static_cast<std::uint64_t>(sqlite3_total_changes64(db) - changes_before);
    done.last_insert_id = sqlite3_last_insert_rowid(db);
    return done;
}

// Prepares the next statement of `rest`, skipping empty ones; nullptr at the
// end. `rest` is a suffix of a std::string, so a NUL follows it: SQLite is
// told so (the length includes it), otherwise it copies the whole remaining
// text for every statement and a long script takes quadratic time. SQLite
// reads a text only up to a NUL inside it; what follows one is not run.
StatementPtr prepare_next(sqlite3* db, std::string_view& rest) {
    while (!rest.empty()) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        if (rest.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max())) throw Error("SQL text too long");
        int rc = sqlite3_prepare_v3(db, rest.data(), static_cast<int>(rest.size() + 1), 0, &raw, &tail);
        StatementPtr stmt(raw);
        if (rc != SQLITE_OK) fail(db);
        const std::size_t used = tail ? static_cast<std::size_t>(tail - rest.data()) : rest.size();
        if (!stmt && used == 0) {
            rest = {};
            break;
        }
        rest.remove_prefix(std::min(used, rest.size()));
        if (stmt) return stmt;
    }
    return nullptr;
}

// Runs every statement of a plain text, one after the other, without parameters.
void run_script(sqlite3* db, const std::string& sql, const std::function<void(sqlite3_stmt*)>& each) {
    std::string_view rest = sql;
    while (StatementPtr stmt = prepare_next(db, rest)) each(stmt.get());
}

// The result columns of the text's first statement, without running it;
// empty when it cannot be prepared.
std::vector<std::string> describe(sqlite3* db, const std::string& sql) {
    try {
        std::string_view rest = sql;
        StatementPtr stmt = prepare_next(db, rest);
        return stmt ? column_names(stmt.get()) : std::vector<std::string>{};
    } catch (const Error&) {
        return {};
    }
}

void bind_params(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Json>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Json& value = params[i];
        const int index = static_cast<int>(i + 1);
        int rc = SQLITE_OK;
        if (value.is_null()) {
            rc = sqlite3_bind_null(stmt, index);
        } else if (value.is_boolean()) {
            rc = sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0);
        } else if (value.is_number_integer() && !value.is_number_unsigned()) {
            rc = sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
        } else if (value.is_number_unsigned()) {
            auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                rc = sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(u));
            } else {
                rc = sqlite3_bind_double(stmt, index, static_cast<double>(u));
            }
        } else if (value.is_number_float()) {
            rc = sqlite3_bind_double(stmt, index, value.get<double>());
        } else if (value.is_string()) {
            const auto& text = value.get_ref<const std::string&>();
            rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (auto bytes = value.is_object() ? db_common::decode_bytes_param(value) : std::nullopt) {
            rc = sqlite3_bind_blob64(stmt, index, bytes->data(), bytes->size(), SQLITE_TRANSIENT);
        } else {
            std::string text = to_compact(value);
            rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) fail(db);
    }
}

std::optional<std::uint64_t> insert_id(std::int64_t id) {
    if (id == 0) return std::nullopt;
    return static_cast<std::uint64_t>(id);
}

// Whether SQLite reads another statement in `rest`, the text after the
// first one: the text scan before the run cannot tell where SQLite's own
// tokens end (a $name(...) variable may hold quotes and semicolons), so a
// one-statement request is judged here, as it runs. Text SQLite cannot
// prepare counts as a statement too: it is not a comment or a semicolon.
bool holds_statement(sqlite3* db, std::string_view rest) {
    while (!rest.empty()) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v3(db, rest.data(), static_cast<int>(rest.size() + 1), 0, &raw, &tail);
        StatementPtr stmt(raw);
        if (rc != SQLITE_OK || stmt) return true;
        const std::size_t used = tail ? static_cast<std::size_t>(tail - rest.data()) : rest.size();
        if (used == 0) return false;
        rest.remove_prefix(std::min(used, rest.size()));
    }
    return false;
}

QueryResult run_single(sqlite3* db, const SqliteRunRequest& request) {
    QueryResult result;
    std::string_view rest = request.sql;
    StatementPtr stmt = prepare_next(db, rest);
    if (!stmt) return result;
    if (holds_statement(db, rest)) throw Error(std::string(kMultipleStatements));
    bind_params(db, stmt.get(), request.params);
    RowSet set;
    Completion done = run_statement(db, stmt.get(), set, request.max_rows);
    result.columns = set.columns.empty() ? column_names(stmt.get()) : std::move(set.columns);
    result.rows = std::move(set.rows);
    result.truncated = set.truncated;
    result.affected_rows = done.affected;
    result.last_insert_id = insert_id(done.last_insert_id);
    return result;
}

// Several statements: the answer holds the rows of the last statement that
// produced any; the counters cover them all.
QueryResult run_multi(sqlite3* db, const SqliteRunRequest& request) {
    QueryResult result;
    RowSet kept;
    bool truncated = false;
    run_script(db, request.sql, [&](sqlite3_stmt* stmt) {
        RowSet current;
        Completion done = run_statement(db, stmt, current, request.max_rows);
        truncated = truncated || current.truncated;
        result.affected_rows += done.affected;
        if (done.last_insert_id != 0) result.last_insert_id = static_cast<std::uint64_t>(done.last_insert_id);
        if (!current.columns.empty()) kept = std::move(current);
    });
    result.columns = kept.columns.empty() ? describe(db, request.sql) : std::move(kept.columns);
    result.rows = std::move(kept.rows);
    result.truncated = truncated;
    return result;
}

}  // namespace

std::string sqlite_type_name(const char* declared_type, int storage_class) {
    if (!declared_type || !*declared_type) return storage_class_name(storage_class);
    std::string upper(declared_type);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "BOOLEAN" || upper == "BOOL") return "BOOLEAN";
    if (upper == "DATE") return "DATE";
    if (upper == "TIME") return "TIME";
    if (upper == "DATETIME" || upper == "TIMESTAMP") return "DATETIME";
    // SQLite's own affinity rules, in their order.
    if (upper.find("INT") != std::string::npos) return "INTEGER";
    if (upper.find("CHAR") != std::string::npos || upper.find("CLOB") != std::string::npos ||
        upper.find("TEXT") != std::string::npos) {
        return "TEXT";
    }
    if (upper.find("BLOB") != std::string::npos) return "BLOB";
    if (upper.find("REAL") != std::string::npos || upper.find("FLOA") != std::string::npos ||
        upper.find("DOUB") != std::string::npos) {
        return "REAL";
    }
    return "NUMERIC";
}

Json sqlite_cell_to_json(sqlite3_stmt* stmt, int column, std::string_view type_name) {
    std::string out;
    append_cell(out, stmt, column, sqlite3_column_type(stmt, column), type_name);
    return Json::parse(out);
}

void check_sqlite_run(const SqliteRunRequest& request) {
    sqlite_statement_guard(request.sql);
    if (!request.multi_statement && has_multiple_statements(request.sql)) throw Error(std::string(kMultipleStatements));
    if (request.multi_statement && !request.params.empty()) throw Error(std::string(kMultiWithParams));
}

void check_sqlite_multi(const SqliteMultiRequest& request) {
    sqlite_statement_guard(request.sql);
    if (request.context_sql) sqlite_statement_guard(*request.context_sql);
    if (!request.params.empty()) {
        // Run as one statement with its parameters (see below).
        if (has_multiple_statements(request.sql)) throw Error(std::string(kMultipleStatements));
    }
}

void check_sqlite_batch(const std::vector<db_common::BatchStatement>& statements) {
    // Every statement passes the guard before anything is looked up or run.
    for (const auto& item : statements) sqlite_statement_guard(item.sql);
}

SqlitePoolHandle find_sqlite_pool(const std::string& extension_id, const std::string& conn_id) {
    auto pool = sqlite_pools().lookup(db_common::connection_key(extension_id, conn_id));
    if (!pool) throw Error(std::string(kNotConnected));
    // The handle keeps the pool alive even if it leaves the registry meanwhile.
    return *pool;
}

QueryResult sqlite_query_executor(const SqliteRunRequest& request, SqlitePool::Lease conn) {
    sqlite3* db = conn->handle();
    ActiveStatements active(db, request.abandoned);
    QueryResult result = request.multi_statement ? run_multi(db, request) : run_single(db, request);
    finish_call(db);
    return result;
}

std::vector<QueryResult> sqlite_query_multi_executor(const SqliteMultiRequest& request, SqlitePool::Lease conn) {
    if (!request.params.empty()) {
        SqliteRunRequest single{request.extension_id, request.conn_id, request.sql, request.params, request.max_rows,
                                false, request.abandoned};
        std::vector<QueryResult> out;
        out.push_back(sqlite_query_executor(single, std::move(conn)));
        return out;
    }
    sqlite3* db = conn->handle();
    ActiveStatements active(db, request.abandoned);
    if (request.context_sql && !trim_white_space(*request.context_sql).empty()) {
        run_script(db, *request.context_sql, [&](sqlite3_stmt* stmt) {
            RowSet discarded;
            run_statement(db, stmt, discarded, 0);
        });
    }
    std::vector<QueryResult> records;
    run_script(db, request.sql, [&](sqlite3_stmt* stmt) {
        RowSet current;
        Completion done = run_statement(db, stmt, current, request.max_rows);
        QueryResult record;
        record.columns = std::move(current.columns);
        record.rows = std::move(current.rows);
        record.truncated = current.truncated;
        record.affected_rows = done.affected;
        record.last_insert_id = insert_id(done.last_insert_id);
        records.push_back(std::move(record));
    });
    if (records.size() == 1 && records[0].columns.empty() && records[0].rows.empty()) {
        records[0].columns = describe(db, request.sql);
    }
    finish_call(db);
    return records;
}

std::uint64_t sqlite_execute_batch(const std::vector<db_common::BatchStatement>& statements, SqlitePool::Lease conn) {
    sqlite3* db = conn->handle();
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db);
    std::uint64_t total = 0;
    try {
        for (const auto& item : statements) {
            // One item may hold several statements; its parameters belong to the first.
            const sqlite3_int64 before = sqlite3_total_changes64(db);
            bool first = true;
            run_script(db, item.sql, [&](sqlite3_stmt* stmt) {
                if (first) bind_params(db, stmt, item.params);
                first = false;
                RowSet discarded;
                run_statement(db, stmt, discarded, 0);
            });
            total += static_cast<std::uint64_t>(sqlite3_total_changes64(db) - before);
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db);
    } catch (...) {
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return total;
}

}  // namespace zolvet::db_sqlite
