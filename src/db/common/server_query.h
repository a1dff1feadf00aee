// The query commands of the server clients (MySQL, Postgres): their
// requests, read from the command's arguments, and the race of the
// executor (on a connection taken without holding a thread, then blocking
// on the database workers) against the query's stop signal and time-out.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/common/database_workers.h"
#include "db/common/pool_registry.h"
#include "db/common/race_query.h"
#include "lib/app.h"
#include "lib/dispatcher.h"

namespace zolvet::db_common {

// `State` is the engine's shared run state: when the command's wait ends
// first, `abandon()` gives up the running-query entry and cuts the work's
// connection off, so it is closed instead of being returned mid-statement.
template <class State>
struct ServerRunRequest {
    std::string extension_id;
    std::string conn_id;
    std::string sql;
    std::vector<Json> params;
    std::optional<std::string> query_id;
    std::optional<std::uint32_t> max_rows;
    bool multi_statement = false;
    std::shared_ptr<State> state;  // may be null
};

template <class State>
struct ServerMultiRequest {
    std::string extension_id;
    std::string conn_id;
    std::string sql;
    std::vector<Json> params;
    std::optional<std::string> query_id;
    std::optional<std::uint32_t> max_rows;
    std::optional<std::string> context_sql;
    std::shared_ptr<State> state;  // may be null
};

// The arguments in the order they are checked; the request lives on the
// heap because abandoned work outlives the command's frame.
template <class State>
std::shared_ptr<ServerRunRequest<State>> read_run_request(lib::Invocation& in) {
    auto request = std::make_shared<ServerRunRequest<State>>();
    request->state = std::make_shared<State>();
    request->extension_id = in.arg<std::string>("extensionId");
    request->conn_id = in.arg<std::string>("connId");
    request->sql = in.arg<std::string>("sql");
    request->params = in.arg<std::vector<Json>>("params");
    request->multi_statement = in.opt<bool>("multiStatement").value_or(false);
    request->max_rows = in.opt<std::uint32_t>("maxRows");
    request->query_id = in.opt<std::string>("queryId");
    return request;
}

template <class State>
std::shared_ptr<ServerMultiRequest<State>> read_multi_request(lib::Invocation& in) {
    auto request = std::make_shared<ServerMultiRequest<State>>();
    request->state = std::make_shared<State>();
    request->extension_id = in.arg<std::string>("extensionId");
    request->conn_id = in.arg<std::string>("connId");
    request->sql = in.arg<std::string>("sql");
    request->params = in.arg<std::vector<Json>>("params");
    request->context_sql = in.opt<std::string>("contextSql");
    request->max_rows = in.opt<std::uint32_t>("maxRows");
    request->query_id = in.opt<std::string>("queryId");
    return request;
}

namespace detail {

// The run's job: a connection of the pool under `key` is taken first,
// waiting without a thread, and left in the run state for the executor;
// then the executor blocks on the database workers. Without a registered
// pool (or when `take` is false) the executor reports the failure itself.
template <class Pools, class State>
boost::asio::awaitable<std::string> take_then_run(Pools* pools, std::string key, bool take,
                                                  std::shared_ptr<State> state, std::string operation,
                                                  std::function<std::string()> work) {
    // The executor runs in its pool's lane; without a pool it only fails.
    std::string lane = key;
    if (auto pool = pools->lookup(key)) {
        auto handle = *pool;
        lane = handle->lane();
        if (take && state) {
            auto lease = co_await handle->async_acquire();
            std::lock_guard<std::mutex> lock(state->mu);
            state->taken.emplace(std::move(lease));
        }
    }
    co_return co_await on_database_workers(lane, operation, work);
}

}  // namespace detail

// Reads `timeoutMs`, then runs `work` (the executor, answering the written
// JSON) in the query race, on a connection taken from `pools` beforehand;
// whatever ends the wait, the run is abandoned afterwards (a finished run is
// not affected).
template <class Request, class Pools>
boost::asio::awaitable<lib::RawJson> race_server_query(lib::Invocation& in, std::string operation,
                                                       const Request& request, Pools& pools,
                                                       std::function<std::string()> work) {
    auto timeout_ms = in.opt<std::uint64_t>("timeoutMs");
    struct AbandonOnExit {
        decltype(*request.state)& state;
        ~AbandonOnExit() { state.abandon(); }
    } mark{*request.state};
    // A script with parameters is refused before any connection is taken.
    bool take = true;
    if constexpr (requires { request.multi_statement; }) take = !(request.multi_statement && !request.params.empty());
    std::function<boost::asio::awaitable<std::string>()> job =
        [pools = &pools, key = connection_key(request.extension_id, request.conn_id), take, state = request.state,
         operation, work = std::move(work)] {
            return detail::take_then_run(pools, key, take, state, operation, work);
        };
    std::string answer = co_await race_query_job<std::string>(in.app().runtime(), std::move(operation),
                                                              request.extension_id, request.query_id, timeout_ms,
                                                              std::move(job));
    co_return lib::RawJson{std::move(answer)};
}

}  // namespace zolvet::db_common
