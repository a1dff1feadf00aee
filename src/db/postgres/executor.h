// Runs an extension's SQL on one connection of its Postgres pool and turns
// what the server answers into result records: a statement with parameters
// as one prepared statement (binary results), scripts as plain text (the
// simple protocol). Blocking from start to end: the query commands run these
// on the blocking pool inside the query race.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/common/batch_statement.h"
#include "db/common/query_registry.h"
#include "db/common/query_result.h"
#include "db/common/server_query.h"
#include "db/postgres/connection.h"

namespace zolvet::db_postgres {

// Shared between a query command and its work. When the command's wait ends
// first it gives up the running-query entry at once and cuts the work's
// connection off, so the work fails and closes it instead of returning it
// mid-statement.
struct RunState {
    std::mutex mu;  // guards the fields below
    bool abandoned = false;
    std::optional<db_common::RunningQueryGuard> running;
    // The connection the command took (waiting without a thread) for the
    // work, which runs on it instead of taking one itself.
    std::optional<PostgresPool::Lease> taken;
    int active_socket = -1;  // the connection's socket while the work holds it
    void abandon();
};

using PostgresRunRequest = db_common::ServerRunRequest<RunState>;
using PostgresMultiRequest = db_common::ServerMultiRequest<RunState>;

// One record; throws Error with the refusal or the client's text.
db_common::QueryResult postgres_query_executor(const PostgresRunRequest& request);
// One record per statement; with parameters, the single executor's record.
std::vector<db_common::QueryResult> postgres_run_on_session(const PostgresMultiRequest& request);

// All statements in one transaction on one connection; the summed row
// counts. Throws Error with the client's text (the transaction rolled back).
std::uint64_t postgres_execute_batch(const std::string& extension_id, const std::string& conn_id,
                                     const std::vector<db_common::BatchStatement>& statements,
                                  std::shared_ptr<RunState> state = nullptr);

// "SELECT pg_cancel_backend($1)" on another connection of the pool under the
// key; false when there is no pool or the statement fails.
bool postgres_cancel_backend(const std::string& pool_key, std::int64_t backend_pid,
                             const std::function<bool()>& still_current);

// How a JSON parameter is sent: its declared type, its value (nullopt: NULL)
// and whether the value is binary (bytea) rather than text.
struct BoundParam {
    unsigned int type = 0;  // the type's OID
    std::optional<std::string> value;
    bool binary = false;
};
BoundParam bind_param(const Json& value);

}  // namespace zolvet::db_postgres
