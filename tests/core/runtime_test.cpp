#include "core/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>
#include <vector>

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
    // A channel, not a shared timer: its waits may start from many threads.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> gate(rt.worker_executor(), 0);
    std::atomic<int> released{0};
    for (int i = 0; i < 100; ++i) {
        rt.spawn_coroutine([](auto& gate, std::atomic<int>& released) -> asio::awaitable<void> {
            co_await gate.async_receive(asio::as_tuple(asio::use_awaitable));
            released.fetch_add(1);
        }(gate, released));
    }
    // The plain task runs after the coroutines have started waiting.
    rt.spawn_after(std::chrono::milliseconds(50), [&] { gate.close(); });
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

template <class Predicate>
bool eventually(Predicate done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A race of two awaitables whose loser is cancelled from the thread of the
// winner: a stop channel closed from outside while the body runs. Each task
// runs on its own strand, so the cancellation never enters the body from a
// second thread (ASan and TSan report it otherwise, or a stop is lost and
// shutdown never returns).
TEST(Runtime, RacesOfAwaitablesStoppedFromOutsideEndCleanly) {
    using namespace asio::experimental::awaitable_operators;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    Runtime rt({.workers = 8, .blocking = 2, .io_threads = 2});
    std::atomic<int> ended{0};
    constexpr int kTasks = 300;
    std::vector<std::shared_ptr<Channel>> stops;
    for (int i = 0; i < kTasks; ++i) {
        auto stop = std::make_shared<Channel>(rt.worker_executor(), 0);
        stops.push_back(stop);
        rt.spawn_coroutine([](std::shared_ptr<Channel> stop, std::atomic<int>& ended) -> asio::awaitable<void> {
            auto body = []() -> asio::awaitable<void> {
                auto executor = co_await asio::this_coro::executor;
                for (;;) {
                    asio::steady_timer timer(executor, std::chrono::microseconds(50));
                    co_await timer.async_wait(asio::use_awaitable);
                }
            };
            auto stopped = [](Channel& c) -> asio::awaitable<void> {
                co_await c.async_receive(asio::as_tuple(asio::use_awaitable));
            };
            asio::awaitable<void> working = body();
            asio::awaitable<void> stopping = stopped(*stop);
            co_await (std::move(working) || std::move(stopping));
            ended.fetch_add(1);
        }(stop, ended));
    }
    std::thread closer([&] {
        for (auto& stop : stops) stop->close();
    });
    closer.join();
    rt.shutdown();
    EXPECT_EQ(ended.load(), kTasks);
}

// The exit step: every coroutine's wait is cancelled (also one spawned after
// it), the closing hooks run once, and the runtime then ends at once.
TEST(Runtime, CloseCallsCancelsEveryWaitAndRunsTheHooks) {
    Runtime rt({.workers = 2, .blocking = 2, .io_threads = 1});
    std::atomic<int> aborted{0};
    auto wait_a_day = [](Runtime& rt, std::atomic<int>& aborted) -> asio::awaitable<void> {
        asio::steady_timer timer(rt.io(), std::chrono::hours(24));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) aborted.fetch_add(1);
    };
    for (int i = 0; i < 20; ++i) rt.spawn_coroutine(wait_a_day(rt, aborted));
    int hooks = 0;
    rt.on_closing([&] { ++hooks; });
    EXPECT_FALSE(rt.closing());
    rt.close_calls();
    rt.close_calls();
    EXPECT_TRUE(rt.closing());
    rt.spawn_coroutine(wait_a_day(rt, aborted));
    rt.on_closing([&] { ++hooks; });  // late: runs at once
    EXPECT_TRUE(rt.shutdown_within(std::chrono::seconds(30)));
    EXPECT_EQ(aborted.load(), 21);
    EXPECT_EQ(hooks, 2);
}

// A coroutine started on the executor of its I/O (a loop of one thread) runs
// there from its start, comes back there from blocking work, is tracked and
// is cancelled at the exit step like any other.
TEST(Runtime, CoroutinesStartedOnTheirIoLoopStayThereAndAreCancelledAtExit) {
    Runtime rt({.workers = 2, .blocking = 2, .io_threads = 1});
    asio::io_context loop;
    auto guard = asio::make_work_guard(loop);
    std::thread loop_thread([&] { loop.run(); });
    std::atomic<int> on_loop{0};
    std::atomic<int> aborted{0};
    auto task = [](Runtime& rt, asio::io_context& loop, std::atomic<int>& on_loop,
                   std::atomic<int>& aborted) -> asio::awaitable<void> {
        if (loop.get_executor().running_in_this_thread()) on_loop.fetch_add(1);
        int value = co_await rt.blocking("work", [] { return 7; });
        if (value == 7 && loop.get_executor().running_in_this_thread()) on_loop.fetch_add(1);
        asio::steady_timer timer(loop, std::chrono::hours(24));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) aborted.fetch_add(1);
    };
    for (int i = 0; i < 10; ++i) rt.spawn_coroutine_on(loop.get_executor(), task(rt, loop, on_loop, aborted));
    while (on_loop.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rt.running_tasks(), 10u);
    rt.close_calls();
    EXPECT_TRUE(rt.shutdown_within(std::chrono::seconds(30)));
    EXPECT_EQ(aborted.load(), 10);
    guard.reset();
    loop_thread.join();
}

TEST(Runtime, ShutdownWithinGivesUpOnATaskThatDoesNotEnd) {
    Runtime rt({.workers = 2, .blocking = 2, .io_threads = 1});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    rt.spawn([released] { released.wait(); });
    rt.close_calls();
    EXPECT_FALSE(rt.shutdown_within(std::chrono::milliseconds(50)));
    EXPECT_EQ(rt.running_tasks(), 1u);
    release.set_value();
    EXPECT_TRUE(rt.shutdown_within(std::chrono::seconds(30)));
}

// Threads follow the work: none for blocking work before there is some, as
// many as the jobs that wait at once (up to the bound), none again once they
// have been idle a while; the worker pool starts with two threads.
TEST(Runtime, PoolsStartThreadsOnDemandAndIdleBlockingThreadsLeave) {
    Runtime rt({.workers = 64, .blocking = 4, .io_threads = 1, .blocking_idle_limit = std::chrono::milliseconds(50)});
    EXPECT_EQ(rt.blocking_thread_count(), 0u);
    EXPECT_EQ(rt.worker_thread_count(), 2u);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> inside{0};
    for (int i = 0; i < 6; ++i) {
        rt.spawn_blocking([&inside, released] {
            inside.fetch_add(1);
            released.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return inside.load() == 4; }));
    EXPECT_EQ(rt.blocking_thread_count(), 4u);
    release.set_value();
    ASSERT_TRUE(eventually([&] { return inside.load() == 6; }));
    EXPECT_TRUE(eventually([&] { return rt.blocking_thread_count() == 0; }));
    EXPECT_EQ(rt.blocking_wait("after", [] { return 1; }), 1);
    rt.shutdown();
}

}  // namespace
}  // namespace zolvet
