/*
 * Opens SQLite files as connection pools for extensions and runs their statements. Commands find a
 * pool in sqlite_pools() by a key made of the extension id and the connection id, so a connect has
 * to come before the rest. The query commands share a heap-held request and an atomic flag with
 * their work; when the wait in race_query ends, the flag marks that work as abandoned. At program
 * exit the same flags decide which running statements are interrupted.
 */
#include "db_sqlite/commands.h"

#include <chrono>

#include "db_common/ping.h"
#include "db_common/pool_commands.h"
#include "db_common/pool_registry.h"
#include "db_common/query_result.h"
#include "db_common/race_query.h"
#include "db_sqlite/connection.h"
#include "db_sqlite/executor.h"
#include "db_sqlite/sqlite_config.h"
#include "fs_guard/fs_guard.h"
#include "lib/app.h"

namespace zolvet::db_sqlite {
namespace {

namespace asio = boost::asio;
using db_common::connection_key;


// Closes a pool that left the registry and waits for its connections in use.
void close_pool(const SqlitePoolHandle& pool) { pool->close(); }

// The blocking work refers to this frame's locals, which stay in place while the coroutine is
// suspended on it.
asio::awaitable<Json> db_sqlite_connect(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    auto config = in.arg<SqliteConfig>("config");
    lib::App& app = in.app();
    co_await app.runtime().blocking("db_sqlite_connect", [&] {
        // The path is checked before anything is opened, so a refused path neither creates a file
        // nor disturbs the registered pool.
        check_sqlite_path(config.path, fs_guard::own_data_dirs(app));
        // The new pool opens first: a failed connect leaves the old one registered.
        SqlitePoolHandle pool = make_sqlite_pool({config.path, config.create_if_missing});
        // With create_if_missing off, a missing file fails here.
        pool->open_first();
        std::string key = connection_key(extension_id, conn_id);
        // The old pool leaves the registry before it is closed, so nobody can fetch it by key
        // while it shuts down. Until the insert below, the key has no pool.
        if (auto old = sqlite_pools().remove(key)) close_pool(*old);
        // A pool another connect inserted meanwhile is released without waiting.
        sqlite_pools().insert(key, pool);
    });
    co_return nullptr;
}

asio::awaitable<Json> db_sqlite_disconnect(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    // A named local, so the key lives in the coroutine's frame for the whole wait.
    const std::string key = connection_key(extension_id, conn_id);
    // The shared helper is told how to close a pool by being handed close_pool.
    co_await db_common::disconnect_pool(in.app().runtime(), "db_sqlite_disconnect", sqlite_pools(), key, close_pool);
    co_return nullptr;
}

asio::awaitable<Json> db_sqlite_disconnect_all(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    // Takes the bare extension id, not a ready-made key, since it covers all pools of that
    // extension.
    co_await db_common::disconnect_extension_pools(in.app().runtime(), "db_sqlite_disconnect_all", sqlite_pools(),
                                                   extension_id, close_pool);
    co_return nullptr;
}

asio::awaitable<Json> db_sqlite_ping(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    const std::string key = connection_key(extension_id, conn_id);
    std::string operation = "db_sqlite_ping";  // named: no temporary inside the co_await
    // The helper's answer is passed on unchanged.
    co_return co_await db_common::ping_registered_pool(in.app().runtime(), sqlite_pools(), key, std::move(operation));
}

// Once the wait has ended, work still running is abandoned (a finished one
// has already left the active statements, so marking it changes nothing).
struct AbandonOnExit {
    // Refers to the atomic that the command's shared pointer keeps alive.
    std::atomic<bool>& flag;
    ~AbandonOnExit() {
        // The flag must be set before the call below, which looks at the flags: the other way
        // round, a statement abandoned during exit would be passed over.
        flag = true;
        // Does nothing until the program is exiting; before that, the flag is the only mark left
        // on the work.
        on_sqlite_work_abandoned();
    }
};

// The request lives on the heap and the work holds a share of it: abandoned
// work outlives the command's frame.
asio::awaitable<lib::RawJson> db_sqlite_query(lib::Invocation& in) {
    auto request = std::make_shared<SqliteRunRequest>();
    // Held by both the command and the request, so the flag outlives whichever of them ends first.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    request->abandoned = abandoned;
    request->extension_id = in.arg<std::string>("extensionId");
    request->conn_id = in.arg<std::string>("connId");
    request->sql = in.arg<std::string>("sql");
    request->params = in.arg<std::vector<Json>>("params");
    // Without the argument the text is run as a single statement.
    request->multi_statement = in.opt<bool>("multiStatement").value_or(false);
    request->max_rows = in.opt<std::uint32_t>("maxRows");
    // The query id and the time limit are kept out of the request: they steer the wait in
    // race_query, and the executor does not get them.
    auto query_id = in.opt<std::string>("queryId");
    auto timeout_ms = in.opt<std::uint64_t>("timeoutMs");
    // The answer is written on the blocking pool too, as soon as the rows are in.
    std::function<std::string()> work = [request] {
        return db_common::serialize_query_result(sqlite_query_executor(*request));
    };
    // Declared after the flag's shared pointer, so it is destroyed before it, and ahead of the
    // wait, so a time-out or a stop that throws still sets the flag.
    AbandonOnExit mark{*abandoned};
    std::string answer = co_await db_common::race_query<std::string>(
        in.app().runtime(), "db_sqlite_query", request->extension_id, query_id, timeout_ms, std::move(work));
    // Already JSON text, so it is passed through raw and not encoded again as a string.
    co_return lib::RawJson{std::move(answer)};
}

// Works like db_sqlite_query, but takes an optional context statement instead of the
// multiStatement switch and answers with an array of result records.
asio::awaitable<lib::RawJson> db_sqlite_query_multi(lib::Invocation& in) {
    auto request = std::make_shared<SqliteMultiRequest>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    request->abandoned = abandoned;
    request->extension_id = in.arg<std::string>("extensionId");
    request->conn_id = in.arg<std::string>("connId");
    request->sql = in.arg<std::string>("sql");
    request->params = in.arg<std::vector<Json>>("params");
    // Left empty when the caller sends no context statement.
    request->context_sql = in.opt<std::string>("contextSql");
    request->max_rows = in.opt<std::uint32_t>("maxRows");
    auto query_id = in.opt<std::string>("queryId");
    auto timeout_ms = in.opt<std::uint64_t>("timeoutMs");
    std::function<std::string()> work = [request] {
        return db_common::serialize_query_results(sqlite_query_multi_executor(*request));
    };
    // Same place as in db_sqlite_query, for the same reasons.
    AbandonOnExit mark{*abandoned};
    std::string answer = co_await db_common::race_query<std::string>(
        in.app().runtime(), "db_sqlite_query_multi", request->extension_id, query_id, timeout_ms, std::move(work));
    co_return lib::RawJson{std::move(answer)};
}

// Runs to its end on the calling thread, so it has to be bound through on_blocking_pool. There is
// no wait to race and therefore no abandoned flag.
Json db_sqlite_execute_batch(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    auto statements = in.arg<std::vector<db_common::BatchStatement>>("statements");
    return sqlite_execute_batch(extension_id, conn_id, statements);
}

}  // namespace

void register_sqlite_commands(lib::CommandRegistry& commands) {
    commands.bind("db_sqlite_connect", &db_sqlite_connect);
    commands.bind("db_sqlite_disconnect", &db_sqlite_disconnect);
    commands.bind("db_sqlite_disconnect_all", &db_sqlite_disconnect_all);
    commands.bind("db_sqlite_ping", &db_sqlite_ping);
    commands.bind("db_sqlite_query", &db_sqlite_query);
    commands.bind("db_sqlite_query_multi", &db_sqlite_query_multi);
    // The wrapper moves the plain function off the caller's thread; the coroutines above arrange
    // their blocking work themselves.
    commands.bind("db_sqlite_execute_batch", lib::on_blocking_pool(&db_sqlite_execute_batch));
}

// Work abandoned earlier is interrupted now. The call also records that the program is exiting, so
// commands whose wait ends later interrupt their own statements through AbandonOnExit.
void on_sqlite_exit(lib::App&) { interrupt_abandoned_sqlite_statements(); }

}  // namespace zolvet::db_sqlite
