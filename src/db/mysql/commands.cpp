/*
 * Binds the MySQL commands to coroutine handlers and gives db_stop_query its way to kill a MySQL
 * query. Most handlers join the extension id and connection id into one key and reach their pool
 * through the registry that mysql_pools() returns. Connecting registers a pool there, which the
 * ping, query and batch handlers then work with. Statement work is wrapped in a closure and handed
 * to a shared helper instead of being called straight from the coroutine.
 */
#include "db/mysql/commands.h"

#include <chrono>

#include "db/common/batch_statement.h"
#include "db/common/database_workers.h"
#include "db/common/ping.h"
#include "db/common/pool_commands.h"
#include "db/common/pool_registry.h"
#include "db/common/query_result.h"
#include "db/common/server_config.h"
#include "db/common/server_query.h"
#include "db/common/stop_query.h"
#include "db/mysql/connection.h"
#include "db/mysql/executor.h"
#include "lib/app.h"

namespace zolvet::db_mysql {
namespace {

namespace asio = boost::asio;
using db_common::connection_key;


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
    // A named local lives in the coroutine frame, so the key stays valid until the awaited
    // disconnect has finished.
    const std::string key = connection_key(extension_id, conn_id);
    co_await db_common::disconnect_pool(mysql_pools(), key);
    co_return nullptr;
}

asio::awaitable<Json> db_mysql_disconnect_all(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    co_await db_common::disconnect_extension_pools(mysql_pools(), extension_id);
    co_return nullptr;
}

// Answers with the ping's own result, where connect and disconnect answer null.
asio::awaitable<Json> db_mysql_ping(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    const std::string key = connection_key(extension_id, conn_id);
    co_return co_await db_common::ping_registered_pool(mysql_pools(), key);
}

asio::awaitable<lib::RawJson> db_mysql_query(lib::Invocation& in) {
    auto request = db_common::read_run_request<RunState>(in);
    // The closure keeps its own copy of request and also turns the result into JSON text, so that
    // cost falls where the work runs; the command passes the text on as RawJson.
    std::function<std::string()> work = [request] {
        return db_common::serialize_query_result(mysql_query_executor(*request));
    };
    std::string operation = "db_mysql_query";  // named: no temporary inside the co_await
    co_return co_await db_common::race_server_query(in, std::move(operation), *request, mysql_pools(),
                                                          std::move(work));
}

asio::awaitable<lib::RawJson> db_mysql_query_multi(lib::Invocation& in) {
    auto request = db_common::read_multi_request<RunState>(in);
    // As in db_mysql_query, but the executor's several results are serialized together into one
    // text.
    std::function<std::string()> work = [request] {
        return db_common::serialize_query_results(mysql_query_multi_executor(*request));
    };
    std::string operation = "db_mysql_query_multi";  // named: no temporary inside the co_await
    co_return co_await db_common::race_server_query(in, std::move(operation), *request, mysql_pools(),
                                                          std::move(work));
}

// The connection is taken without holding a thread; the transaction then
// runs on the database workers.
asio::awaitable<Json> db_mysql_execute_batch(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto conn_id = in.arg<std::string>("connId");
    auto statements = in.arg<std::vector<db_common::BatchStatement>>("statements");
    // Carries the lease from this coroutine to the work: both hold the same RunState. Without a
    // pool, taken stays empty.
    auto state = std::make_shared<RunState>();
    std::string lane = connection_key(extension_id, conn_id);  // without a pool the batch only fails
    if (auto pool = mysql_pools().lookup(lane)) {
        // A copy of the handle, so the wait below does not lean on the registry entry, which a
        // disconnect may remove meanwhile.
        auto handle = *pool;
        lane = handle->lane();
        // If this wait throws, the command ends here, before any statement has run.
        MysqlPool::Lease lease = co_await handle->async_acquire();
        state->taken.emplace(std::move(lease));
    }
    auto work = [extension_id, conn_id, statements = std::move(statements), state] {
        return mysql_execute_batch(extension_id, conn_id, statements, state);
    };
    std::uint64_t total = co_await db_common::on_database_workers(lane, "db_mysql_execute_batch", std::move(work));
    co_return total;
}

}  // namespace

// The key and config are taken by value because they must outlive the suspensions;
// db_mysql_connect passes a temporary key.
asio::awaitable<void> connect_and_register(lib::App&, std::string pool_key, db_common::ServerConfig config) {
    // An unknown TLS mode is refused before any network work.
    MysqlPoolHandle pool = make_mysql_pool(mysql_settings(std::move(config)), "mysql " + pool_key);
    // The registry is first touched here, so a throw while the pool is being made leaves an
    // existing entry as it was.
    co_await db_common::open_and_register(mysql_pools(), pool_key, std::move(pool));
}

void register_mysql_commands(lib::CommandRegistry& commands) {
    commands.bind("db_mysql_connect", &db_mysql_connect);
    commands.bind("db_mysql_disconnect", &db_mysql_disconnect);
    commands.bind("db_mysql_disconnect_all", &db_mysql_disconnect_all);
    commands.bind("db_mysql_ping", &db_mysql_ping);
    commands.bind("db_mysql_query", &db_mysql_query);
    commands.bind("db_mysql_query_multi", &db_mysql_query_multi);
    commands.bind("db_mysql_execute_batch", &db_mysql_execute_batch);
    // db_stop_query does not check the engine, so this step may also be asked about a query the
    // Postgres step could not cancel. The pool key is rebuilt because the record is used only for
    // its conn_id. still_current is passed on uncalled: checked here, before a connection is held,
    // its answer could be stale by the time of the kill.
    db_common::set_mysql_cancel_step([](std::string_view extension_id, const db_common::RunningQuery& running,
                                          const std::function<bool()>& still_current) {
        return mysql_kill_query(connection_key(extension_id, running.conn_id), running.server_connection_id, still_current);
    });
}

}  // namespace zolvet::db_mysql
