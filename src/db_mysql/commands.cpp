/*
 * Opens, closes and pings MySQL connection pools for extensions and runs their statements. A pool
 * sits in the mysql_pools() registry under a key built from the extension id and the connection
 * id: connecting puts it there, and ping and the disconnect commands reach it by the same key.
 * Pool work runs through the runtime's blocking calls while the coroutines wait. The two query
 * commands give a heap-held request to race_query, and the request's RunState tells the work when
 * nobody waits for it any more.
 */
#include "db_mysql/commands.h"

#include <chrono>

#include "db_common/batch_statement.h"
#include "db_common/ping.h"
#include "db_common/pool_registry.h"
#include "db_common/query_result.h"
#include "db_common/race_query.h"
#include "db_common/server_config.h"
#include "db_common/stop_query.h"
#include "db_mysql/connection.h"
#include "db_mysql/executor.h"
#include "lib/app.h"

namespace zolvet::db_mysql {
namespace {

namespace asio = boost::asio;
using db_common::connection_key;


// Answers null only after the new pool has opened and is registered; a failure leaves as an
// exception instead.
asio::awaitable<Json> db_mysql_connect(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    auto config = in.arg<db_common::MysqlConfig>("config");
    co_await connect_and_register(in.app(), connection_key(extension_id, conn_id), std::move(config));
    co_return nullptr;
}

asio::awaitable<Json> db_mysql_disconnect(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    co_await in.app().runtime().blocking("db_mysql_disconnect", [&] {
        // The pool leaves the registry before it is closed, so no later command can find it by its
        // key. An unknown key is not an error: there is nothing to close and the answer is still
        // null.
        if (auto old = mysql_pools().remove(connection_key(extension_id, conn_id))) (*old)->close();
    });
    co_return nullptr;
}

asio::awaitable<Json> db_mysql_disconnect_all(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    co_await in.app().runtime().blocking("db_mysql_disconnect_all", [&] {
        // The colon ends the extension id, so the prefix "shop:" takes the keys of "shop" but not
        // those of "shop2". A listed key may be gone by the time its turn comes; remove then
        // yields nothing and the loop goes on.
        for (const auto& key : mysql_pools().keys_with_prefix(extension_id + ":")) {
            if (auto old = mysql_pools().remove(key)) (*old)->close();
        }
    });
    co_return nullptr;
}

asio::awaitable<Json> db_mysql_ping(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    const std::string key = connection_key(extension_id, conn_id);
    std::string operation = "db_mysql_ping";  // named: no temporary inside the co_await
    co_return co_await db_common::ping_registered_pool(in.app().runtime(), mysql_pools(), key, std::move(operation));
}

// Once the wait has ended, work still running is abandoned at once.
struct AbandonOnExit {
    // Borrowed, not owned: the command's request must still be alive when this guard is destroyed.
    RunState& state;
    // Runs on a normal return as well as when the wait throws, so a time-out needs no handling of
    // its own.
    ~AbandonOnExit() { state.abandon(); }
};

// The request lives on the heap and the work holds a share of it: abandoned
// work outlives the command's frame.
asio::awaitable<lib::RawJson> db_mysql_query(lib::Invocation& in) {
    auto request = std::make_shared<MysqlRunRequest>();
    request->state = std::make_shared<RunState>();
    request->extension_id = in.arg<std::string>("extensionId");
    request->conn_id = in.arg<std::string>("connId");
    request->sql = in.arg<std::string>("sql");
    request->params = in.arg<std::vector<Json>>("params");
    // Without the argument the text is run as a single statement.
    request->multi_statement = in.opt<bool>("multiStatement").value_or(false);
    request->max_rows = in.opt<std::uint32_t>("maxRows");
    request->query_id = in.opt<std::string>("queryId");
    // The time limit stays out of the request: it bounds the wait in race_query, not the executor.
    auto timeout_ms = in.opt<std::uint64_t>("timeoutMs");
    // The lambda copies the shared pointer, not the request. Turning the rows into JSON is part of
    // the work too, so the coroutine only receives a finished string.
    std::function<std::string()> work = [request] {
        return db_common::serialize_query_result(mysql_query_executor(*request));
    };
    // Declared after the request, so it is destroyed first and its reference stays good; declared
    // before the wait, so an exception from the wait marks the state as well.
    AbandonOnExit mark{*request->state};
    std::string answer = co_await db_common::race_query<std::string>(
        in.app().runtime(), "db_mysql_query", request->extension_id, request->query_id, timeout_ms, std::move(work));
    // The text is already JSON. As a plain string value it would be quoted and escaped a second
    // time.
    co_return lib::RawJson{std::move(answer)};
}

// Differs from db_mysql_query in taking an optional context statement instead of the
// multiStatement switch, and in answering with an array of result records, even when there is only
// one.
asio::awaitable<lib::RawJson> db_mysql_query_multi(lib::Invocation& in) {
    auto request = std::make_shared<MysqlMultiRequest>();
    request->state = std::make_shared<RunState>();
    request->extension_id = in.arg<std::string>("extensionId");
    request->conn_id = in.arg<std::string>("connId");
    request->sql = in.arg<std::string>("sql");
    request->params = in.arg<std::vector<Json>>("params");
    request->context_sql = in.opt<std::string>("contextSql");
    request->max_rows = in.opt<std::uint32_t>("maxRows");
    request->query_id = in.opt<std::string>("queryId");
    auto timeout_ms = in.opt<std::uint64_t>("timeoutMs");
    std::function<std::string()> work = [request] {
        return db_common::serialize_query_results(mysql_query_multi_executor(*request));
    };
    // Same order as in db_mysql_query: after the request, before the wait.
    AbandonOnExit mark{*request->state};
    std::string answer = co_await db_common::race_query<std::string>(in.app().runtime(), "db_mysql_query_multi",
                                                                     request->extension_id, request->query_id,
                                                                     timeout_ms, std::move(work));
    co_return lib::RawJson{std::move(answer)};
}

// A plain function that holds its thread until the batch is done, which is why it is bound through
// on_blocking_pool. It reads neither a query id nor a time limit.
Json db_mysql_execute_batch(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    auto statements = in.arg<std::vector<db_common::BatchStatement>>("statements");
    return mysql_execute_batch(extension_id, conn_id, statements);
}

}  // namespace

// Shared with the vault's connect command. The key and the configuration are taken by value, so
// the coroutine's frame owns them while the blocking work refers to them.
asio::awaitable<void> connect_and_register(lib::App& app, std::string pool_key, db_common::ServerConfig config) {
    // An unknown TLS mode is refused before any network work.
    auto settings = std::make_shared<MysqlSettings>(mysql_settings(std::move(config)));
    co_await app.runtime().blocking("db_mysql_connect", [&] {
        // The new pool opens first: a failed connect leaves the old one registered.
        MysqlPoolHandle pool = make_mysql_pool(*settings);
        // Opening one connection now brings a wrong host or password to light before the
        // registered pool is touched.
        pool->open_first();
        // Between this removal and the insert below the key has no pool, so a command that looks
        // it up in that moment finds none.
        if (auto old = mysql_pools().remove(pool_key)) (*old)->close();
        // A pool another connect inserted meanwhile is released without waiting.
        mysql_pools().insert(pool_key, pool);
    });
}

void register_mysql_commands(lib::CommandRegistry& commands) {
    commands.bind("db_mysql_connect", &db_mysql_connect);
    commands.bind("db_mysql_disconnect", &db_mysql_disconnect);
    commands.bind("db_mysql_disconnect_all", &db_mysql_disconnect_all);
    commands.bind("db_mysql_ping", &db_mysql_ping);
    commands.bind("db_mysql_query", &db_mysql_query);
    commands.bind("db_mysql_query_multi", &db_mysql_query_multi);
    commands.bind("db_mysql_execute_batch", lib::on_blocking_pool(&db_mysql_execute_batch));
    // The recorded query carries its connection id, from which the same pool key is rebuilt; the
    // server's own connection number then names the session to act on. A false result lets
    // db_stop_query fall back to its stop signal.
    db_common::set_mysql_cancel_step([](std::string_view extension_id, const db_common::RunningQuery& running) {
        return mysql_kill_query(connection_key(extension_id, running.conn_id), running.server_connection_id);
    });
}

}  // namespace zolvet::db_mysql
