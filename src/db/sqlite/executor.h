// Runs an extension's SQL text on one connection of its SQLite pool and
// turns what SQLite answers into result records. Blocking from start to end:
// the query commands run these on the blocking pool inside the query race.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/common/batch_statement.h"
#include "db/common/query_result.h"
#include "db/sqlite/connection.h"

struct sqlite3_stmt;

namespace zolvet::db_sqlite {

struct SqliteRunRequest {
    std::string extension_id;
    std::string conn_id;
    std::string sql;
    std::vector<Json> params;
    std::optional<std::uint32_t> max_rows;
    bool multi_statement = false;
    AbandonedFlag abandoned;  // may be null
};

struct SqliteMultiRequest {
    std::string extension_id;
    std::string conn_id;
    std::string sql;
    std::vector<Json> params;
    std::optional<std::uint32_t> max_rows;
    std::optional<std::string> context_sql;
    AbandonedFlag abandoned;  // may be null
};

// The checks of the text that come before a connection is looked up or
// taken (the statement guard, the statement count, parameters with a
// script); throw Error with the refusal. Pure.
void check_sqlite_run(const SqliteRunRequest& request);
void check_sqlite_multi(const SqliteMultiRequest& request);
void check_sqlite_batch(const std::vector<db_common::BatchStatement>& statements);

// The registered pool of the connection; throws Error("Not connected").
SqlitePoolHandle find_sqlite_pool(const std::string& extension_id, const std::string& conn_id);

// The executors run on a connection the caller took from the pool (and
// checked the request first); the connection goes back when they end.
// One record; throws Error with SQLite's message.
db_common::QueryResult sqlite_query_executor(const SqliteRunRequest& request, SqlitePool::Lease conn);
// One record per statement; with parameters, the single executor's record.
std::vector<db_common::QueryResult> sqlite_query_multi_executor(const SqliteMultiRequest& request,
                                                                SqlitePool::Lease conn);

// All statements in one transaction on one connection; the summed changed
// rows. Throws Error with SQLite's text (rolled back).
std::uint64_t sqlite_execute_batch(const std::vector<db_common::BatchStatement>& statements, SqlitePool::Lease conn);

// The type name a column's value is converted by: from the declared type
// when there is one, else the value's storage class.
std::string sqlite_type_name(const char* declared_type, int storage_class);
// The JSON cell of column `column` of the current row.
Json sqlite_cell_to_json(sqlite3_stmt* stmt, int column, std::string_view type_name);

}  // namespace zolvet::db_sqlite
