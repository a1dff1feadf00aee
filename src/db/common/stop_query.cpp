#include "db/common/stop_query.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "db/common/database_workers.h"
#include "db/common/query_registry.h"
#include "lib/app.h"
#include "lib/dispatcher.h"

namespace zolvet::db_common {
namespace {

// How long a cancelled query's answer may take before its wait is ended,
// and how often the command looks whether it has ended.
constexpr std::chrono::seconds kCancelGrace{5};
constexpr std::chrono::milliseconds kCancelLook{50};

std::mutex steps_mu;  // guards the two steps
ServerCancelStep postgres_step;
ServerCancelStep mysql_step;

ServerCancelStep step_copy(const ServerCancelStep& step) {
    std::lock_guard<std::mutex> lock(steps_mu);
    return step;
}

enum class ServerCancel { Cancelled, Ended, NotDone };

// Ended: the recorded query finished while the step waited for a connection;
// its command has answered (or is about to), so nothing is left to stop.
// `token` is the registration cancelled.
ServerCancel try_server_cancel(const ServerCancelStep& step, std::string_view extension_id, std::string_view query_id,
                               std::uint64_t& cancelled_token) {
    if (!step) return ServerCancel::NotDone;
    auto running = lookup_running_query(extension_id, query_id);
    if (!running) return ServerCancel::NotDone;
    cancelled_token = running->token;
    const std::uint64_t token = running->token;
    bool ended = false;
    std::function<bool()> still_current = [&] {
        const bool current = running_query_still_current(extension_id, query_id, token);
        ended = !current;
        return current;
    };
    try {
        if (step(extension_id, *running, still_current)) return ServerCancel::Cancelled;
    } catch (const std::exception&) {
    }
    return ended ? ServerCancel::Ended : ServerCancel::NotDone;
}

// Asks a running query to stop: a server-side cancel of a recorded Postgres
// or MySQL query from another connection of its pool (the command then
// answers with the server's error), else the stop signal, which ends the
// waiting command at once (always so for SQLite). The cancel statements
// wait for a pooled connection on the database workers, never on the
// shared blocking pool.
//
// After a cancel the server ran, the query answers with the server's error.
// When that answer cannot come back (the query's connection went quiet),
// the stop signal ends its wait after kCancelGrace, and the query's
// connection is cut off and closed instead of being held for good.
boost::asio::awaitable<Json> db_stop_query(lib::Invocation& in) {
    namespace asio = boost::asio;
    auto extension_id = in.arg<std::string>("extensionId");
    auto query_id = in.arg<std::string>("queryId");
    auto cancelled = std::make_shared<std::optional<std::uint64_t>>();
    auto work = [extension_id, query_id, cancelled] {
        for (const ServerCancelStep& step : {step_copy(postgres_step), step_copy(mysql_step)}) {
            std::uint64_t token = 0;
            switch (try_server_cancel(step, extension_id, query_id, token)) {
                case ServerCancel::Cancelled:
                    *cancelled = token;
                    return true;
                case ServerCancel::Ended:
                    return false;
                case ServerCancel::NotDone:
                    break;
            }
        }
        return stop_waiting_query(extension_id, query_id);
    };
    // A lane of its own: the cancel never waits behind the work of the key it stops.
    std::string lane = "stop " + extension_id + '\x1f' + query_id;
    bool stopped = co_await on_database_workers(lane, "db_stop_query", std::move(work));
    if (*cancelled) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto give_up = std::chrono::steady_clock::now() + kCancelGrace;
        while (running_query_still_current(extension_id, query_id, **cancelled)) {
            if (std::chrono::steady_clock::now() >= give_up) {
                stop_waiting_query(extension_id, query_id);
                break;
            }
            timer.expires_after(kCancelLook);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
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
