// The ping of a registered pool, shared by the database clients: a busy pool
// is alive by definition (a ping never takes a slot a query waits for); an
// idle connection is pinged on the blocking pool within five seconds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/runtime.h"
#include "db/common/race_query.h"

namespace zolvet::db_common {

inline constexpr std::chrono::seconds kPingLimit{5};

// `pools` is an engine's registry; `operation` names the command in failures.
template <class Pools>
boost::asio::awaitable<bool> ping_registered_pool(Runtime& runtime, Pools& pools, const std::string& key,
                                                  std::string operation) {
    auto pool = pools.lookup(key);
    if (!pool) throw Error(pools.missing_text(key));
    auto lease = (*pool)->try_acquire_idle();
    if (!lease) co_return true;
    auto shared = std::make_shared<std::decay_t<decltype(*lease)>>(std::move(*lease));
    std::function<bool()> work = [shared] {
        (*shared)->ping();
        return true;
    };
    co_await race_blocking<bool>(runtime, std::move(operation), std::move(work), nullptr, std::string(),
                                 std::chrono::milliseconds(kPingLimit), std::string("Ping timed out"));
    co_return true;
}

}  // namespace zolvet::db_common
