/*
 * Runs a connection pool on fake connections to check reuse, expiry, queueing, time-outs and
 * closing without a server. The connectors number the connections they open, so an id of 2 proves
 * that a second one was opened. A lease hands its connection back when it is destroyed, so scopes
 * and resets in the tests decide when a connection goes idle. Fixture also replaces the pool's
 * clock, while waits run in real time. Waiting and closing are tried from threads and from
 * coroutines on a single-threaded loop.
 */
#include "db/common/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace zolvet::db_common {
namespace {

using namespace std::chrono_literals;

struct FakeConn {
    int id;
    bool alive = true;
};

// A pool of fake connections with a clock the test moves.
struct Fixture {
    std::atomic<int> opened{0};
    std::atomic<int> pings{0};
    PoolClock::time_point now = PoolClock::now();
    // Guards now, which advance writes while the pool may read it through the clock callback on
    // another thread.
    std::mutex now_mu;

    // The callbacks capture this, so a Fixture is declared before its pools and outlives them. A
    // clock passed in settings is overwritten.
    std::shared_ptr<Pool<FakeConn>> make(PoolSettings settings = {}) {
        settings.now = [this] {
            std::lock_guard<std::mutex> lock(now_mu);
            return now;
        };
        PoolConnector<FakeConn> connector;
        connector.open = [this](PoolClock::time_point) { return std::make_unique<FakeConn>(FakeConn{++opened}); };
        connector.ping = [this](FakeConn& c) {
            ++pings;
            return c.alive;
        };
        return Pool<FakeConn>::create(std::move(settings), std::move(connector));
    }
    void advance(std::chrono::seconds by) {
        std::lock_guard<std::mutex> lock(now_mu);
        now += by;
    }
};

TEST(Pool, ReusesAnIdleConnectionAfterCheckingIt) {
    Fixture f;
    auto pool = f.make();
    pool->open_first();
    EXPECT_EQ(f.opened, 1);
    {
        auto lease = pool->acquire();
        EXPECT_EQ(lease->id, 1);
        lease->alive = false;  // dies while idle
    }
    auto lease = pool->acquire();
    EXPECT_EQ(lease->id, 2) << "a connection that fails its check is replaced";
    // The first acquisition's check passed and the second's failed. Connection 2 was newly opened
    // and is not pinged, so the count stays at 2.
    EXPECT_EQ(f.pings, 2);
}

TEST(Pool, ExpiresIdleAndOldConnections) {
    Fixture f;
    auto pool = f.make();
    pool->open_first();
    f.advance(601s);
    EXPECT_FALSE(pool->try_acquire_idle()) << "idle for more than 600 s";
    EXPECT_EQ(pool->open_connections_for_test(), 0u);
    {
        auto lease = pool->acquire();
        EXPECT_EQ(lease->id, 2);
        // The lease is still held while the clock moves, so the age limit can act only when the
        // connection comes back at the end of the scope.
        f.advance(1801s);
    }
    EXPECT_EQ(pool->idle_connections_for_test(), 0u) << "older than 1800 s: closed, not kept";
    {
        auto a = pool->acquire();
        auto b = pool->acquire();
        // Assigning an empty lease gives the first connection back now, while b stays in use.
        // After 601 s the first has been idle too long, but b's idle time starts only at its
        // return, so one connection remains.
        a = Pool<FakeConn>::Lease();  // idle from now
        f.advance(601s);
    }
    EXPECT_EQ(pool->idle_connections_for_test(), 1u) << "the stale idle one closed when the other came back";

    PoolSettings forever;
    // An empty optional means no limit, so even 100000 s of idling does not expire the connection.
    forever.idle_timeout.reset();
    forever.max_lifetime.reset();
    auto memory = f.make(forever);
    memory->open_first();
    f.advance(100000s);
    EXPECT_TRUE(memory->try_acquire_idle());
}

TEST(Pool, AcquireTimesOutWhenFull) {
    Fixture f;
    PoolSettings settings;
    settings.max_connections = 2;
    settings.acquire_timeout = 100ms;
    auto pool = f.make(settings);
    auto a = pool->acquire();
    auto b = pool->acquire();
    // Both leases are still held and the fixture's clock stands still, so this wait has to end by
    // real time after 100 ms.
    EXPECT_EQ(test::error_of([&] { pool->acquire(); }), "pool timed out while waiting for an open connection");
    EXPECT_FALSE(pool->try_acquire_idle()) << "never waits, never opens";
    EXPECT_EQ(f.opened, 2);
}

TEST(Pool, WaitersAreServedInArrivalOrder) {
    Fixture f;
    PoolSettings settings;
    settings.max_connections = 1;
    auto pool = f.make(settings);
    // Held through a pointer so that the test can give the connection back at a chosen moment,
    // once the line is complete.
    auto held = std::make_unique<Pool<FakeConn>::Lease>(pool->acquire());
    std::mutex order_mu;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&, i] {
            auto lease = pool->acquire();
            // The lease is declared before the lock and so is released after it. With one
            // connection, the next waiter cannot be served until this push is done, which makes
            // order the true order of service.
            std::lock_guard<std::mutex> lock(order_mu);
            order.push_back(i);
        });
        // Each waiter is queued before the next one starts.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // For i = 2 this waits until three threads are queued. Without it the threads could reach
        // the pool in a different order than they were started.
        while (pool->waiting_for_test() < static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    held.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Pool, CloseRefusesAtOnceAndWaitsForConnectionsInUse) {
    Fixture f;
    auto pool = f.make();
    pool->open_first();
    auto lease = std::make_unique<Pool<FakeConn>::Lease>(pool->acquire());
    // close blocks while a lease is out, so it runs on its own thread and is watched through the
    // future.
    auto closing = std::async(std::launch::async, [&] { pool->close(); });
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout) << "waits for the connection in use";
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pool->is_closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The refusal has its own text, distinct from the time-out's, and comes while close is still
    // waiting for the lease.
    EXPECT_EQ(test::error_of([&] { pool->acquire(); }), "attempted to acquire a connection on a closed pool");
    EXPECT_FALSE(pool->try_acquire_idle());
    lease.reset();
    EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pool->open_connections_for_test(), 0u);
}

TEST(Pool, CoroutineWaitersHoldNoThreadAndShareTheLineWithThreads) {
    Fixture f;
    PoolSettings settings;
    settings.max_connections = 1;
    auto pool = f.make(settings);
    auto held = std::make_unique<Pool<FakeConn>::Lease>(pool->acquire());
    // Forty coroutine waiters and one thread waiter on a single-threaded loop:
    // the loop stays free while they wait.
    boost::asio::io_context loop;
    // Needs no lock: only the loop's thread appends, and the test reads it after joining that
    // thread.
    std::vector<int> order;
    // The coroutine reaches its captures through this lambda object, so the lambda must stay a
    // named local that outlives the loop's run.
    auto wait_for_turn = [&](int i) -> boost::asio::awaitable<void> {
        auto lease = co_await pool->async_acquire();
        order.push_back(i);
    };
    // Spawned before the loop starts and run by one thread, so the coroutines join the line in the
    // order 0 to 19.
    for (int i = 0; i < 20; ++i) boost::asio::co_spawn(loop, wait_for_turn(i), boost::asio::detached);
    std::thread loop_thread([&] { loop.run(); });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool->waiting_for_test() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::promise<int> thread_turn;
    // The thread queues as number 21, behind the twenty coroutines. Its temporary lease goes back
    // at the end of the statement.
    std::thread thread_waiter([&] { thread_turn.set_value(pool->acquire()->id); });
    while (pool->waiting_for_test() < 21 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::promise<void> posted;
    // A posted handler can run only if the loop's single thread is free, so its completion shows
    // that waiting coroutines do not block it.
    boost::asio::post(loop, [&] { posted.set_value(); });
    EXPECT_EQ(posted.get_future().wait_for(5s), std::future_status::ready) << "the loop is blocked by a waiter";
    // Starts the chain: each waiter passes the one connection on when it finishes, which is why
    // the thread at the end also sees id 1.
    held.reset();
    thread_waiter.join();
    loop_thread.join();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(thread_turn.get_future().get(), 1);
    EXPECT_EQ(pool->waiting_for_test(), 0u);
}

TEST(Pool, CoroutineWaiterTimesOutAndLeavesTheLine) {
    Fixture f;
    PoolSettings settings;
    settings.max_connections = 1;
    settings.acquire_timeout = 50ms;
    auto pool = f.make(settings);
    auto held = pool->acquire();
    boost::asio::io_context loop;
    std::string failure;
    auto wait = [&]() -> boost::asio::awaitable<void> {
        try {
            auto lease = co_await pool->async_acquire();
        } catch (const Error& e) {
            failure = e.text();
        }
    };
    boost::asio::co_spawn(loop, wait(), boost::asio::detached);
    // Runs on the test's own thread and returns once the coroutine has ended. The lease in held is
    // not released, so only the time-out can end the wait.
    loop.run();
    EXPECT_EQ(failure, "pool timed out while waiting for an open connection");
    // A waiter left in the line after its time-out could later be handed a connection that nobody
    // takes.
    EXPECT_EQ(pool->waiting_for_test(), 0u);
}

TEST(Pool, ConnectionRefusedByTheResetIsClosedNotReused) {
    std::atomic<int> opened{0};
    bool in_transaction = false;
    PoolConnector<FakeConn> connector;
    connector.open = [&](PoolClock::time_point) { return std::make_unique<FakeConn>(FakeConn{++opened}); };
    connector.ping = [](FakeConn&) { return true; };
    // Called when a lease comes back; false means that the connection must not be reused. It reads
    // the flag by reference, so the test can change the answer between leases.
    connector.reset = [&](FakeConn&) { return !in_transaction; };
    auto pool = Pool<FakeConn>::create({}, std::move(connector));
    { auto lease = pool->acquire(); }
    EXPECT_EQ(pool->idle_connections_for_test(), 1u);
    in_transaction = true;
    { auto lease = pool->acquire(); }
    EXPECT_EQ(pool->idle_connections_for_test(), 0u);
    EXPECT_EQ(pool->open_connections_for_test(), 0u);
    // Connection 1 was closed on its second return, so this acquisition has to open a new one.
    EXPECT_EQ(pool->acquire()->id, 2);
}

TEST(Pool, CoroutineCloseWaitsForConnectionsInUseWithoutAThread) {
    Fixture f;
    auto pool = f.make();
    pool->open_first();
    auto lease = std::make_unique<Pool<FakeConn>::Lease>(pool->acquire());
    pool->open_first();  // a second one, idle
    boost::asio::io_context loop;
    std::atomic<bool> closed{false};
    // co_spawn gets the lambda itself and keeps it while the coroutine runs, so an unnamed lambda
    // with captures works here.
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
            co_await pool->async_close();
            closed = true;
        },
        boost::asio::detached);
    // Keeps run from returning until work is reset, so the loop can still take the handler posted
    // below.
    auto work = boost::asio::make_work_guard(loop);
    std::thread loop_thread([&] { loop.run(); });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The count falls from 2 to 1 when the close has dropped the idle connection; the leased one
    // still counts.
    while (pool->open_connections_for_test() != 1u && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(pool->is_closed());
    EXPECT_EQ(pool->open_connections_for_test(), 1u) << "the idle one is closed at once";
    std::promise<void> posted;
    boost::asio::post(loop, [&] { posted.set_value(); });
    EXPECT_EQ(posted.get_future().wait_for(5s), std::future_status::ready) << "the close holds the loop";
    EXPECT_FALSE(closed);
    lease.reset();
    while (!closed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(closed);
    work.reset();
    loop_thread.join();
}

// A connection whose ping blocks until it is cut off, as on a path that went quiet.
struct QuietConn {
    int id;
    // Set through a lease; the next ping on this connection then blocks until cut is set.
    bool quiet = false;
    std::mutex mu;
    std::condition_variable cut_cv;
    bool cut = false;
};

struct QuietFixture {
    std::atomic<int> opened{0};
    // Counts pings that have returned, whatever their result, so a ping that stays blocked shows
    // as a missing count.
    std::atomic<int> pings_returned{0};

    std::shared_ptr<Pool<QuietConn>> make() {
        PoolSettings settings;
        // The check limit is far below the acquire time-out, so a silent connection leaves time to
        // open another within the same acquisition.
        settings.check_limit = 200ms;
        settings.acquire_timeout = 10s;
        PoolConnector<QuietConn> connector;
        connector.open = [this](PoolClock::time_point) {
            auto conn = std::make_unique<QuietConn>();
            conn->id = ++opened;
            return conn;
        };
        connector.ping = [this](QuietConn& c) {
            std::unique_lock<std::mutex> lock(c.mu);
            // The wait gives up mu, which lets cut take it from another thread. The predicate also
            // covers a cut that came before the wait.
            if (c.quiet) c.cut_cv.wait(lock, [&] { return c.cut; });
            ++pings_returned;
            return !c.cut;
        };
        connector.cut = [](QuietConn& c) {
            std::lock_guard<std::mutex> lock(c.mu);
            c.cut = true;
            c.cut_cv.notify_all();
        };
        return Pool<QuietConn>::create(std::move(settings), std::move(connector));
    }
};

TEST(Pool, AQuietIdleConnectionIsCutOffAndReplacedWithinTheCheckLimit) {
    // Both variants follow the same path: connection 1 goes quiet while idle, its check is cut off
    // after 200 ms, and connection 2 is opened and returned.
    for (bool coroutine : {false, true}) {
        SCOPED_TRACE(coroutine ? "async_acquire" : "acquire");
        QuietFixture f;
        auto pool = f.make();
        {
            auto first = pool->acquire();
            first->quiet = true;  // goes quiet while idle
        }
        const auto started = std::chrono::steady_clock::now();
        int id = 0;
        if (coroutine) {
            boost::asio::io_context loop;
            boost::asio::co_spawn(
                loop, [&]() -> boost::asio::awaitable<void> { id = (co_await pool->async_acquire())->id; },
                boost::asio::detached);
            loop.run();
        } else {
            id = pool->acquire()->id;
        }
        EXPECT_EQ(id, 2) << "a new connection serves the acquisition";
        // 5 s lies between the 200 ms check limit and the 10 s acquire time-out, so waiting out
        // the whole time-out would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // The cut-off ping returned, so no database thread stays with it.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (f.pings_returned < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_EQ(f.pings_returned, 1);
        EXPECT_EQ(pool->open_connections_for_test(), 1u) << "the quiet one no longer counts";
    }
}

}  // namespace
}  // namespace zolvet::db_common
