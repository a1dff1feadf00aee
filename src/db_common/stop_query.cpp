#include "db_common/stop_query.h"

#include <mutex>

#include "db_common/database_workers.h"
#include "db_common/query_registry.h"
#include "lib/app.h"
#include "lib/dispatcher.h"

namespace zolvet::db_common {
namespace {

std::mutex steps_mu;  // guards the two steps
ServerCancelStep postgres_step;
ServerCancelStep mysql_step;

ServerCancelStep step_copy(const ServerCancelStep& step) {
    std::lock_guard<std::mutex> lock(steps_mu);
    return step;
}

bool try_server_cancel(const ServerCancelStep& step, std::string_view extension_id, std::string_view query_id) {
    if (!step) return false;
    auto running = lookup_running_query(extension_id, query_id);
    if (!running) return false;
    const std::uint64_t token = running->token;
    std::function<bool()> still_current = [&] {
        return running_query_still_current(extension_id, query_id, token);
    };
    try {
        return step(extension_id, *running, still_current);
    } catch (const std::exception&) {
        return false;
    }
}

// Asks a running query to stop: a server-side cancel of a recorded Postgres
// or MySQL query from another connection of its pool (the command then
// answers with the server's error), else the stop signal, which ends the
// waiting command at once (always so for SQLite). The cancel statements
// wait for a pooled connection on the database workers, never on the
// shared blocking pool.
boost::asio::awaitable<Json> db_stop_query(lib::Invocation& in) {
    auto extension_id = in.arg<std::string>("extensionId");
    auto query_id = in.arg<std::string>("queryId");
    auto work = [extension_id, query_id] {
        if (try_server_cancel(step_copy(postgres_step), extension_id, query_id)) return true;
        if (try_server_cancel(step_copy(mysql_step), extension_id, query_id)) return true;
        return stop_waiting_query(extension_id, query_id);
    };
    bool stopped = co_await on_database_workers("db_stop_query", std::move(work));
    co_return stopped;
}

}  // namespace

void set_postgres_cancel_step(ServerCancelStep step) {
    std::lock_guard<std::mutex> lock(steps_mu);
    postgres_step = std::move(step);
}

void set_mysql_cancel_step(ServerCancelStep step) {
    std::lock_guard<std::mutex> lock(steps_mu);
    mysql_step = std::move(step);
}

void register_stop_query_command(lib::CommandRegistry& commands) {
    commands.bind("db_stop_query", &db_stop_query);
}

}  // namespace zolvet::db_common
