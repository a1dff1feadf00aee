#include "sync/engine/engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "core/emitter.h"
#include "core/runtime.h"
#include "lib/app.h"

namespace zolvet::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Engine : public ::testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(runtime_.worker_executor(), std::move(work), asio::use_future).get();
    }
    // Registers `scope` with a channel and a task that only waits for its end.
    std::shared_ptr<WakeChannel> register_scope(EngineState& engine, const std::string& scope) {
        auto channel = std::make_shared<WakeChannel>(runtime_.worker_executor());
        engine.tasks.lock()->emplace(scope, ScopeTask{WakeSender(channel), ScopeTaskHandle()});
        return channel;
    }

    Runtime runtime_;
    NullEmitter emitter_;
    lib::App app_{runtime_, emitter_, lib::AppPaths{}};
};

TEST_F(Engine, NotifyIsHarmlessBeforeRegistrationAndForUnknownScopes) {
    notify_scope_task(app_, "w1");
    register_engine_state(app_);
    notify_scope_task(app_, "w1");
    auto engine = app_.state<EngineState>();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->active.load());
    EXPECT_FALSE(clone_sync_auth(*engine).has_value());
}

TEST_F(Engine, ManyWakeupsBeforeTheTaskLooksAreOne) {
    register_engine_state(app_);
    auto engine = app_.state<EngineState>();
    auto channel = register_scope(*engine, "w1");
    for (int i = 0; i < 1000; ++i) notify_scope_task(app_, "w1");
    notify_scope_task(app_, "w2");
    EXPECT_TRUE(channel->try_receive());
    EXPECT_FALSE(channel->try_receive());

    engine->tasks.poison_for_test();
    notify_scope_task(app_, "w1");  // a poisoned registry wakes nobody and does not throw
    EXPECT_FALSE(channel->try_receive());
}

TEST_F(Engine, DroppingTheSenderEndsTheReceiver) {
    auto channel = std::make_shared<WakeChannel>(runtime_.worker_executor());
    std::optional<WakeSender> sender(std::in_place, channel);
    sender->send();
    EXPECT_TRUE(run(channel->receive()));
    sender.reset();
    EXPECT_FALSE(run(channel->receive()));
}

// A timer that wins a wait cancels the channel receive; a wake-up sent right
// after (the channel's own cancel leaves it refusing sends) must still end
// the next wait, and a closed channel must still read as closed.
TEST_F(Engine, AWakeSentAfterATimerWonIsNotLost) {
    auto clock = steady_scope_clock();
    auto channel = std::make_shared<WakeChannel>(runtime_.worker_executor());
    std::optional<WakeSender> sender(std::in_place, channel);
    using Woken = ScopeClock::Woken;
    EXPECT_EQ(run(clock->wait_or_wake(1ms, *channel)), Woken::Timer);
    sender->send();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(clock->wait_or_wake(30s, *channel)), Woken::Wake);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    EXPECT_EQ(run(clock->wait_or_wake(1ms, *channel)), Woken::Timer);
    sender->send();
    EXPECT_TRUE(channel->try_receive());
    EXPECT_FALSE(channel->try_receive());

    EXPECT_EQ(run(clock->wait_or_wake(1ms, *channel)), Woken::Timer);
    sender.reset();
    EXPECT_EQ(run(clock->wait_or_wake(30s, *channel)), Woken::Closed);
}

TEST_F(Engine, AbortStopsAWaitingTaskAndJoinSeesTheEnd) {
    std::promise<void> started;
    auto body = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        started.set_value();
        co_await timer.async_wait(asio::use_awaitable);
    };
    ScopeTaskHandle handle = ScopeTaskHandle::spawn(runtime_, body());
    started.get_future().wait();
    EXPECT_FALSE(handle.finished());
    handle.abort();
    run(handle.join());
    EXPECT_TRUE(handle.finished());
    handle.wait();
}

// Scope tasks that end while the runtime's exit step cancels every task:
// the exit cancellation must not reach a task's strand after the task has
// ended and freed what receives it (a use-after-free under the sanitizers).
TEST(ScopeTaskExit, TasksEndingDuringTheExitStepFreeNothingInUse) {
    for (int round = 0; round < 20; ++round) {
        Runtime runtime({.workers = 4, .blocking = 1, .io_threads = 1});
        std::vector<ScopeTaskHandle> handles;
        for (int i = 0; i < 20; ++i) {
            handles.push_back(ScopeTaskHandle::spawn(runtime, []() -> asio::awaitable<void> {
                auto ex = co_await asio::this_coro::executor;
                for (int step = 0; step < 20; ++step) co_await asio::post(ex, asio::use_awaitable);
            }()));
        }
        runtime.close_calls();
        for (auto& handle : handles) handle.wait();
        runtime.shutdown();
    }
}

// A coroutine, not a lambda: its arguments live in its own frame.
asio::awaitable<void> take_in_turn(AsyncLock& lock, std::mutex& mu, std::vector<int>& order, int i) {
    auto guard = co_await lock.lock();
    std::lock_guard<std::mutex> l(mu);
    order.push_back(i);
}

TEST_F(Engine, SwitchLockIsFirstComeFirstServed) {
    AsyncLock lock;
    auto first = lock.try_lock();
    ASSERT_TRUE(first.owns_lock());
    EXPECT_FALSE(lock.try_lock().owns_lock());

    std::mutex mu;
    std::vector<int> order;
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(asio::co_spawn(runtime_.worker_executor(), take_in_turn(lock, mu, order, i), asio::use_future));
        // Queue them one after the other so their arrival order is known.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (lock.waiters_for_test() < static_cast<std::size_t>(i + 1)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::yield();
        }
    }
    first.release();
    for (auto& w : waiters) w.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(lock.try_lock().owns_lock());
}

// Waits for the lock for at most 50 ms; answers whether it got it.
asio::awaitable<bool> lock_briefly(AsyncLock& lock) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto got = co_await (lock.lock() || timer.async_wait(asio::use_awaitable));
    co_return got.index() == 0;
}

TEST_F(Engine, AWaiterThatGivesUpLeavesTheQueue) {
    AsyncLock lock;
    auto held = lock.try_lock();
    EXPECT_FALSE(run(lock_briefly(lock)));
    EXPECT_EQ(lock.waiters_for_test(), 0u);
    held.release();
    EXPECT_TRUE(run(lock_briefly(lock)));
    EXPECT_TRUE(lock.try_lock().owns_lock());
}

TEST_F(Engine, CloneAnswersAllFourFields) {
    EngineState engine;
    engine.auth.set(SyncAuth{"https://a", "dev", "tok", std::nullopt});
    auto copy = clone_sync_auth(engine);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->base_url, "https://a");
    EXPECT_EQ(copy->client_id, "dev");
    EXPECT_EQ(copy->bearer_token, "tok");
    EXPECT_FALSE(copy->user_id.has_value());
}

}  // namespace
}  // namespace zolvet::sync
