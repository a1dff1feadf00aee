#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace zolvet {
namespace {

TEST(Runtime, BlockingTranslatesForeignExceptions) {
    Runtime rt({.workers = 2, .blocking = 2, .io_threads = 1});
    EXPECT_EQ(rt.blocking("sum", [] { return 1 + 1; }), 2);
    try {
        rt.blocking("read file", []() -> int { throw std::runtime_error("disk gone"); });
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "read file task failed: disk gone");
    }
    try {
        rt.blocking("x", []() -> int { throw Error("exact text"); });
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "exact text");
    }
}

TEST(Runtime, ShutdownWaitsForSpawnedTasksAndSurvivesThrowingOnes) {
    std::atomic<int> done{0};
    {
        Runtime rt({.workers = 2, .blocking = 2, .io_threads = 1});
        for (int i = 0; i < 50; ++i) {
            rt.spawn([&done, i] {
                if (i % 10 == 0) throw std::runtime_error("boom");
                done.fetch_add(1);
            });
        }
        rt.shutdown();
        EXPECT_EQ(rt.running_tasks(), 0u);
    }
    EXPECT_EQ(done.load(), 45);
}

TEST(Runtime, SpawnAfterRunsLaterAndShutdownWaitsForIt) {
    std::atomic<bool> ran{false};
    auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ran_at;
    {
        Runtime rt({.workers = 2, .blocking = 2, .io_threads = 1});
        rt.spawn_after(std::chrono::milliseconds(100), [&] {
            ran_at = std::chrono::steady_clock::now();
            ran.store(true);
        });
        EXPECT_EQ(rt.running_tasks(), 1u);
        rt.shutdown();  // must wait for the delay, not drop the task
    }
    ASSERT_TRUE(ran.load());
    EXPECT_GE(ran_at - started, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace zolvet
