/*
 * Fills one lane with more blocking calls than its share of threads, checks that other lanes still
 * run, then lets the backlog drain. Jobs meet the test in a shared Gate: they count themselves in,
 * wait until it is released, and count themselves done. The test follows them by polling the
 * counters with a deadline.
 */
#include "db/common/database_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace zolvet::db_common {
namespace {

using namespace std::chrono_literals;

// Calls that block until the test lets them go.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<int> done{0};

    void pass() {
        int now = ++inside;
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once the stored value is at least now.
        for (int seen = most_inside; now > seen && !most_inside.compare_exchange_weak(seen, now);) {
        }
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return open; });
        --inside;
        ++done;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
};

bool wait_until(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(DatabaseLanes, ALaneRunsAtMostItsShareAndOtherLanesGoOn) {
    Gate gate;
    // Four calls beyond the share must queue, so a lane without a limit would push most_inside
    // above kLaneThreads.
    constexpr int kCalls = kLaneThreads + 4;
    for (int i = 0; i < kCalls; ++i) post_to_database_lane("busy key", DatabaseJob([&] { gate.pass(); }));
    ASSERT_TRUE(wait_until([&] { return gate.inside == static_cast<int>(kLaneThreads); }));
    EXPECT_EQ(database_lane_running_for_test("busy key"), kLaneThreads);

    // Another key, and a stop of the busy key's query, run while the busy key is full.
    for (const char* lane : {"other key", "stop busy key"}) {
        SCOPED_TRACE(lane);
        std::promise<void> ran;
        post_to_database_lane(lane, DatabaseJob([&] { ran.set_value(); }));
        EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    }

    gate.release();
    ASSERT_TRUE(wait_until([&] { return gate.done == kCalls; }));
    EXPECT_EQ(gate.most_inside, static_cast<int>(kLaneThreads)) << "the busy key's line waited for its share";
    // done rises inside the job, before the lane gets control back, so the lane's own count is
    // polled.
    EXPECT_TRUE(wait_until([] { return database_lane_running_for_test("busy key") == 0; }));
}

}  // namespace
}  // namespace zolvet::db_common
