// The ping of a registered pool, shared by the database clients: a busy pool
// is alive by definition (a ping never takes a slot a query waits for); an
// idle connection is pinged on the database workers within five seconds. A
// ping still running then is cut off and its connection closed, so a server
// or path gone quiet holds no database thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "db/common/bounded_check.h"

namespace zolvet::db_common {

inline constexpr std::chrono::milliseconds kPingLimit = kCheckLimit;

// `pools` is an engine's registry. The connection goes back to the pool
// after an answered ping, also a failed one (the next acquisition checks it).
template <class Pools>
boost::asio::awaitable<bool> ping_registered_pool(Pools& pools, const std::string& key) {
    auto pool = pools.lookup(key);
    if (!pool) throw Error(pools.missing_text(key));
    auto lease = (*pool)->try_acquire_idle();
    if (!lease) co_return true;
    auto shared = std::make_shared<std::decay_t<decltype(*lease)>>(std::move(*lease));
    CheckJob job;
    job.ping = [shared] { (*shared)->ping(); };
    job.cut = [shared] { (*shared)->cut(); };
    job.after_cut = [shared] { shared->discard(); };
    job.lane = (*pool)->lane();
    // The lease itself goes back once the last share of it is released.
    CheckResult result = co_await check_within(kPingLimit, std::move(job));
    switch (result.outcome) {
        case CheckOutcome::Alive:
            co_return true;
        case CheckOutcome::Failed:
            throw Error(std::move(result.error));
        case CheckOutcome::TimedOut:
            break;
    }
    throw Error("Ping timed out");
}

}  // namespace zolvet::db_common
