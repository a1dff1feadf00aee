#include "core/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace zolvet {
namespace {

namespace asio = boost::asio;

// Runs one coroutine on the runtime and waits for what it answers.
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    rt.spawn_coroutine([](asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) -> asio::awaitable<void> {
        try {
            promise->set_value(co_await std::move(task));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }(std::move(task), promise));
    return result.get();
}

asio::awaitable<std::string> blocking_outcome(Runtime& rt, std::string_view op, std::function<int()> work) {
    try {
        co_return std::to_string(co_await rt.blocking(op, work));
    } catch (const Error& e) {
        co_return e.text();
    }
}

TEST(Runtime, BlockingTranslatesForeignExceptions) {
    Runtime rt({.workers = 2, .blocking = 2, .io_threads = 1});
    EXPECT_EQ(run_on(rt, blocking_outcome(rt, "sum", [] { return 1 + 1; })), "2");
    EXPECT_EQ(run_on(rt, blocking_outcome(rt, "read file", []() -> int { throw std::runtime_error("disk gone"); })),
              "read file task failed: disk gone");
    EXPECT_EQ(run_on(rt, blocking_outcome(rt, "x", []() -> int { throw Error("exact text"); })), "exact text");
    EXPECT_EQ(rt.blocking_wait("sum", [] { return 40 + 2; }), 42);
}

TEST(Runtime, BlockingWorkWithoutResultAndMoveOnlyResults) {
    Runtime rt({.workers = 1, .blocking = 1, .io_threads = 1});
    int touched = 0;
    run_on(rt, [](Runtime& rt, int& touched) -> asio::awaitable<int> {
        co_await rt.blocking("touch", [&] { touched = 7; });
        auto boxed = co_await rt.blocking("box", [] { return std::make_unique<int>(5); });
        co_return *boxed;
    }(rt, touched));
    EXPECT_EQ(touched, 7);
}

// Work that owns strings and shared state is destroyed exactly once (ASan
// reports a double free otherwise). GCC 12 destroys a temporary with a
// destructor inside a co_await expression twice, so such work is named
// before the await, as here.
TEST(Runtime, BlockingWorkOwningItsCapturesIsDestroyedOnce) {
    Runtime rt({.workers = 2, .blocking = 2, .io_threads = 1});
    auto shared = std::make_shared<int>(3);
    std::string text(64, 'x');
    auto result = run_on(rt, [](Runtime& rt, std::shared_ptr<int> shared, std::string text) -> asio::awaitable<std::string> {
        auto concatenate = [shared, text] { return text + std::to_string(*shared); };
        std::string out = co_await rt.blocking("own", std::move(concatenate));
        auto measure = [shared, text]() { (void)text.size(); };
        co_await rt.blocking("own again", measure);
        co_return out;
    }(rt, shared, text));
    EXPECT_EQ(result, text + "3");
    rt.shutdown();
    EXPECT_EQ(shared.use_count(), 1);
}

// Coroutines waiting on a timer hold no worker: with two workers and a
// hundred waiting coroutines, a plain task still runs and releases them.
// If a waiting coroutine held its thread, this test would hang.
TEST(Runtime, WaitingCoroutinesHoldNoWorker) {
    Runtime rt({.workers = 2, .blocking = 2, .io_threads = 1});
    asio::steady_timer gate(rt.io(), std::chrono::hours(24));
    std::atomic<int> released{0};
    for (int i = 0; i < 100; ++i) {
        rt.spawn_coroutine([](asio::steady_timer& gate, std::atomic<int>& released) -> asio::awaitable<void> {
            boost::system::error_code ec;
            co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            released.fetch_add(1);
        }(gate, released));
    }
    // The plain task runs after the coroutines have started waiting.
    rt.spawn_after(std::chrono::milliseconds(50), [&] { asio::post(rt.io(), [&] { gate.cancel(); }); });
    rt.shutdown();
    EXPECT_EQ(released.load(), 100);
}

TEST(Runtime, CancellationSlotEndsAWait) {
    Runtime rt({.workers = 1, .blocking = 1, .io_threads = 1});
    asio::cancellation_signal stop;
    std::promise<bool> cancelled;
    rt.spawn_coroutine(
        [](Runtime& rt, std::promise<bool>& cancelled) -> asio::awaitable<void> {
            asio::steady_timer timer(rt.io(), std::chrono::hours(24));
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            cancelled.set_value(ec == asio::error::operation_aborted);
        }(rt, cancelled),
        stop.slot());
    rt.spawn_after(std::chrono::milliseconds(20), [&] {
        // Emitted on the worker pool, where the coroutine runs.
        asio::post(rt.worker_executor(), [&] { stop.emit(asio::cancellation_type::terminal); });
    });
    EXPECT_TRUE(cancelled.get_future().get());
    rt.shutdown();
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
