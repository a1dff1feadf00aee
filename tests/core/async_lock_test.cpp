#include "core/async_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "core/runtime.h"

namespace zolvet {
namespace {

namespace asio = boost::asio;
using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Places taken in one order, their coroutines started in the reverse order:
// the permit goes by the places. A place given up unawaited passes its turn on.
TEST(AsyncLock, PlacesAreServedInTheOrderTheyWereTaken) {
    Runtime rt;
    AsyncLock lock;
    std::mutex mu;
    std::vector<int> order;
    std::promise<void> all_done;
    auto left = std::make_shared<std::atomic<int>>(3);

    AsyncLock::Guard first = lock.try_lock();  // nobody runs before the test lets go
    ASSERT_TRUE(first.owns_lock());
    std::vector<AsyncLock::Place> places;
    for (int i = 0; i < 4; ++i) places.push_back(lock.reserve(rt.worker_executor()));
    AsyncLock::Place skipped = std::move(places[2]);

    for (int i : {3, 1, 0}) {
        rt.spawn_coroutine([](AsyncLock::Place place, int i, std::mutex& mu, std::vector<int>& order,
                              std::shared_ptr<std::atomic<int>> left,
                              std::promise<void>& all_done) -> asio::awaitable<void> {
            AsyncLock::Guard guard = co_await place.wait();
            {
                std::lock_guard<std::mutex> hold(mu);
                order.push_back(i);
            }
            guard.release();
            if (--*left == 0) all_done.set_value();
        }(std::move(places[static_cast<std::size_t>(i)]), i, mu, order, left, all_done));
    }
    { AsyncLock::Place gone = std::move(skipped); }  // dropped while still queued
    first.release();
    all_done.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
    EXPECT_TRUE(lock.try_lock().owns_lock());
    rt.shutdown();
}

// A place taken while the permit is free holds it at once: a later try_lock
// fails until the place is awaited and its guard let go, or the place dropped.
TEST(AsyncLock, AFreePlaceHoldsThePermitUntilLetGo) {
    Runtime rt;
    AsyncLock lock;
    {
        AsyncLock::Place place = lock.reserve(rt.worker_executor());
        EXPECT_FALSE(lock.try_lock().owns_lock());
    }
    EXPECT_TRUE(lock.try_lock().owns_lock());
    rt.shutdown();
}

}  // namespace
}  // namespace zolvet
