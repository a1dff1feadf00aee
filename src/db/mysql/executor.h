// Runs an extension's SQL text on one connection of its MySQL pool and turns
// what the server answers into result records: statements with parameters
// through the prepared (binary) protocol, scripts as plain text. Blocking
// from start to end: the query commands run these on the blocking pool
// inside the query race.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/common/batch_statement.h"
#include "db/common/query_registry.h"
#include "db/common/query_result.h"
#include "db/common/server_query.h"
#include "db/mysql/connection.h"

struct st_mysql;
struct st_mysql_field;

namespace zolvet::db_mysql {

// Shared between a query command and its work. When the command's wait ends
// first it gives up the running-query entry at once, and the work closes its
// connection instead of returning it.
struct RunState {
    std::mutex mu;  // guards the fields below
    bool abandoned = false;
    std::optional<db_common::RunningQueryGuard> running;
    // The connection the command took (waiting without a thread) for the
    // work, which runs on it instead of taking one itself.
    std::optional<MysqlPool::Lease> taken;
    st_mysql* active = nullptr;  // the connection while the work holds it
    // Drops the running-query entry and breaks off the connection's
    // statement at once (its socket is shut; the work then fails and closes
    // the connection).
    void abandon();
};

using MysqlRunRequest = db_common::ServerRunRequest<RunState>;
using MysqlMultiRequest = db_common::ServerMultiRequest<RunState>;

// One record; throws Error with the refusal or the client's text.
db_common::QueryResult mysql_query_executor(const MysqlRunRequest& request);
// One record per statement; with parameters, the single executor's record.
std::vector<db_common::QueryResult> mysql_query_multi_executor(const MysqlMultiRequest& request);

// All statements in one transaction on one connection; the summed affected
// rows. Throws Error with the client's text (the transaction rolled back).
std::uint64_t mysql_execute_batch(const std::string& extension_id, const std::string& conn_id,
                                  const std::vector<db_common::BatchStatement>& statements,
                                  std::shared_ptr<RunState> state = nullptr);

// "KILL QUERY <id>" on a free connection of the pool under the key; false
// when there is no pool or the statement fails.
bool mysql_kill_query(const std::string& pool_key, std::int64_t server_connection_id,
                      const std::function<bool()>& still_current);

// The upper-case type name of a result column (e.g. "INT UNSIGNED", "BOOLEAN", "VARBINARY", "JSON").
std::string mysql_type_name(const st_mysql_field& field);
// Appends the JSON cell of one value given as the text protocol writes it
// (null: SQL NULL).
void append_mysql_cell(std::string& out, const char* data, std::size_t size, std::string_view type_name);

}  // namespace zolvet::db_mysql
