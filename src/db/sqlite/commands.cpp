/*
 * Serves the SQLite commands by turning an invocation's arguments into work on a registry of
 * connection pools that they share. Connect checks the path, then registers a pool under a key
 * built from the extension and connection ids; the later commands find that pool by the same two
 * ids, so connect has to come first. Queries and batches check their input, lease a connection
 * without holding a thread and run on the database workers. Queries also race against an optional
 * cancel id and timeout, with a shared flag telling work left behind to stop.
 */
#include "db/sqlite/commands.h"

#include <chrono>

#include "db/common/database_workers.h"
#include "db/common/ping.h"
#include "db/common/pool_commands.h"
#include "db/common/pool_registry.h"
#include "db/common/query_result.h"
#include "db/common/race_query.h"
#include "db/sqlite/connection.h"
#include "db/sqlite/executor.h"
#include "db/sqlite/sqlite_config.h"
#include "fs_guard/fs_guard.h"
#include "lib/app.h"

namespace zolvet::db_sqlite {
namespace {

namespace asio = boost::asio;
using db_common::connection_key;


asio::awaitable<Json> db_sqlite_connect(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    auto config = in.arg<SqliteConfig>("config");
    lib::App& app = in.app();
    // The path's checks are the blocking pool's bounded local work; the file
    // opens on the database workers.
    co_await app.runtime().blocking("db_sqlite_connect",
                                    [&] { check_sqlite_path(config.path, fs_guard::own_data_dirs(app)); });
    std::string key = connection_key(extension_id, conn_id);
    // Builds the pool only: its connector opens the file when a connection is asked for. For the
    // in-memory path the pool is limited to one connection that never expires, because the
    // database lives inside that connection.
    SqlitePoolHandle pool = make_sqlite_pool({config.path, config.create_if_missing}, "sqlite " + key);
    co_await db_common::open_and_register(sqlite_pools(), key, std::move(pool));
    co_return nullptr;
}

asio::awaitable<Json> db_sqlite_disconnect(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    // Must be built exactly as in connect, or the lookup misses the registered pool.
    const std::string key = connection_key(extension_id, conn_id);
    co_await db_common::disconnect_pool(sqlite_pools(), key);
    co_return nullptr;
}

asio::awaitable<Json> db_sqlite_disconnect_all(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    // Takes the extension id alone, so the caller need not know which connection ids are still
    // registered.
    co_await db_common::disconnect_extension_pools(sqlite_pools(), extension_id);
    co_return nullptr;
}

asio::awaitable<Json> db_sqlite_ping(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    const std::string key = connection_key(extension_id, conn_id);
    co_return co_await db_common::ping_registered_pool(sqlite_pools(), key);
}

// Once the wait has ended, work still running is abandoned (a finished one
// has already left the active statements, so marking it changes nothing).
struct AbandonOnExit {
    // A reference, not a share: the flag's owner must be declared before this guard in the same
    // scope, so that it is destroyed after it.
    std::atomic<bool>& flag;
    ~AbandonOnExit() {
        flag = true;
        // Does nothing until exit has begun. From then on it interrupts the active statements
        // again, which catches one that started after the sweep made by on_sqlite_exit.
        on_sqlite_work_abandoned();
    }
};

// The query's job: the text's checks, then a connection (waited for without
// holding a thread), then the statements on the database workers, where the
// answer is written as soon as the rows are in and the connection goes back.
template <class Request, class Execute>
asio::awaitable<std::string> run_on_connection(std::shared_ptr<Request> request, std::string operation,
                                               Execute execute) {
    SqlitePoolHandle pool = find_sqlite_pool(request->extension_id, request->conn_id);
    // An in-memory database has one connection, so a second query waits here until the first one's
    // lease is back.
    SqlitePool::Lease lease = co_await pool->async_acquire();
    // Behind a shared pointer the closure stays copyable while the lease keeps a single owner.
    auto held = std::make_shared<SqlitePool::Lease>(std::move(lease));
    // Good for one call only: it moves the lease out, and a second call would find it empty. The
    // captured request keeps the arguments alive on the worker thread.
    auto work = [request, held, execute] { return execute(*request, std::move(*held)); };
    co_return co_await db_common::on_database_workers(pool->lane(), operation, std::move(work));
}

asio::awaitable<std::string> run_sqlite_query(std::shared_ptr<SqliteRunRequest> request) {
    // Checked before a connection is leased, so a rejected request never takes one from other
    // callers.
    check_sqlite_run(*request);
    auto execute = [](const SqliteRunRequest& r, SqlitePool::Lease conn) {
        return db_common::serialize_query_result(sqlite_query_executor(r, std::move(conn)));
    };
    std::string operation = "db_sqlite_query";
    co_return co_await run_on_connection(std::move(request), std::move(operation), execute);
}

asio::awaitable<std::string> run_sqlite_query_multi(std::shared_ptr<SqliteMultiRequest> request) {
    // Same path as the single query, but the executor's several results are serialized together.
    check_sqlite_multi(*request);
    auto execute = [](const SqliteMultiRequest& r, SqlitePool::Lease conn) {
        return db_common::serialize_query_results(sqlite_query_multi_executor(r, std::move(conn)));
    };
    std::string operation = "db_sqlite_query_multi";
    co_return co_await run_on_connection(std::move(request), std::move(operation), execute);
}

// The request lives on the heap and the work holds a share of it: abandoned
// work outlives the command's frame.
asio::awaitable<lib::RawJson> db_sqlite_query(lib::Invocation& in) {
    auto request = std::make_shared<SqliteRunRequest>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    // Set before the request is handed on, so the worker and this frame look at one flag.
    // ActiveStatements polls such a flag every 1000 virtual machine steps and ends the statement
    // once it reads true.
    request->abandoned = abandoned;
    request->extension_id = in.arg<std::string>("extensionId");
    request->conn_id = in.arg<std::string>("connId");
    request->sql = in.arg<std::string>("sql");
    request->params = in.arg<std::vector<Json>>("params");
    request->multi_statement = in.opt<bool>("multiStatement").value_or(false);
    request->max_rows = in.opt<std::uint32_t>("maxRows");
    auto query_id = in.opt<std::string>("queryId");
    auto timeout_ms = in.opt<std::uint64_t>("timeoutMs");
    // The lambda is no coroutine itself; it passes the pointer by value into one, whose frame then
    // holds its own share even after the lambda is gone.
    std::function<asio::awaitable<std::string>()> work = [request] { return run_sqlite_query(request); };
    // Stands before the wait so that its destructor runs however the wait ends, by an answer or by
    // an exception.
    AbandonOnExit mark{*abandoned};
    std::string answer = co_await db_common::race_query_job<std::string>(
        in.app().runtime(), "db_sqlite_query", request->extension_id, query_id, timeout_ms, std::move(work));
    // The worker has already written the answer as JSON text, so it is passed on raw instead of
    // being parsed into a Json value again.
    co_return lib::RawJson{std::move(answer)};
}

asio::awaitable<lib::RawJson> db_sqlite_query_multi(lib::Invocation& in) {
    auto request = std::make_shared<SqliteMultiRequest>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    request->abandoned = abandoned;
    request->extension_id = in.arg<std::string>("extensionId");
    request->conn_id = in.arg<std::string>("connId");
    request->sql = in.arg<std::string>("sql");
    request->params = in.arg<std::vector<Json>>("params");
    request->context_sql = in.opt<std::string>("contextSql");
    request->max_rows = in.opt<std::uint32_t>("maxRows");
    auto query_id = in.opt<std::string>("queryId");
    auto timeout_ms = in.opt<std::uint64_t>("timeoutMs");
    std::function<asio::awaitable<std::string>()> work = [request] { return run_sqlite_query_multi(request); };
    // Declared after the flag's owner and before the wait; both positions matter, as in the single
    // query.
    AbandonOnExit mark{*abandoned};
    std::string answer = co_await db_common::race_query_job<std::string>(
        in.app().runtime(), "db_sqlite_query_multi", request->extension_id, query_id, timeout_ms, std::move(work));
    co_return lib::RawJson{std::move(answer)};
}

asio::awaitable<Json> db_sqlite_execute_batch(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    // On the heap because the worker's closure shares the list with this frame.
    auto statements = std::make_shared<std::vector<db_common::BatchStatement>>(
        in.arg<std::vector<db_common::BatchStatement>>("statements"));
    check_sqlite_batch(*statements);
    SqlitePoolHandle pool = find_sqlite_pool(extension_id, conn_id);
    SqlitePool::Lease lease = co_await pool->async_acquire();
    auto held = std::make_shared<SqlitePool::Lease>(std::move(lease));
    auto work = [statements, held] { return sqlite_execute_batch(*statements, std::move(*held)); };
    // Awaited directly, with no race and no abandon flag: a batch takes neither a query id nor a
    // timeout, and the command answers only when the work has ended.
    std::uint64_t total = co_await db_common::on_database_workers(pool->lane(), "db_sqlite_execute_batch", std::move(work));
    co_return total;
}

}  // namespace

// Bound without a blocking pool wrapper, since the handlers are coroutines that suspend while they
// wait and send their blocking work elsewhere themselves.
void register_sqlite_commands(lib::CommandRegistry& commands) {
    commands.bind("db_sqlite_connect", &db_sqlite_connect);
    commands.bind("db_sqlite_disconnect", &db_sqlite_disconnect);
    commands.bind("db_sqlite_disconnect_all", &db_sqlite_disconnect_all);
    commands.bind("db_sqlite_ping", &db_sqlite_ping);
    commands.bind("db_sqlite_query", &db_sqlite_query);
    commands.bind("db_sqlite_query_multi", &db_sqlite_query_multi);
    commands.bind("db_sqlite_execute_batch", &db_sqlite_execute_batch);
}

// The exit flag is raised before the running statements are interrupted, so work abandoned from
// then on triggers another sweep.
void on_sqlite_exit(lib::App&) { interrupt_sqlite_statements_at_exit(); }

}  // namespace zolvet::db_sqlite
