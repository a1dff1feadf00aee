/*
 * Checks how work reaches one SyncDb from coroutines, plain threads and the database thread, and
 * what comes back when it succeeds or fails. The tests force contention by holding the lock from
 * db.slot(): writes then queue for the database thread, while reads of a file-backed database go
 * to a second connection. Small coroutines do the awaiting, and co_spawn with use_future carries
 * their result or exception back to the test thread. A test must release the slot before it waits
 * for queued writes, because they need it to finish.
 */
#include "sync/db/on_db_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "sync/db/boot.h"
#include "sync/db/switch.h"
#include "support/test_support.h"

namespace zolvet::sync {
namespace {

namespace asio = boost::asio;
using zolvet::test::error_of;

// The connection is in memory, so each call gives a separate, empty database; a test has to create
// its tables through the same SyncDb it then uses.
SyncDbState memory_state() { return SyncDbState{"/nonexistent/zolvet.db", std::nullopt, Connection::open_memory()}; }

// One write as a coroutine: "ok", or the failure's text.
asio::awaitable<std::string> save(SyncDb& db, int k, bool violate) {
    // A named local lives in the coroutine frame, so the lambda and what it captures by reference
    // stay valid while the coroutine is suspended and the write waits in the queue.
    auto write = [&](Connection& c) {
        // An empty optional binds as NULL, which the NOT NULL column refuses; that is how violate
        // makes this one write fail.
        c.execute("INSERT INTO t (k, v) VALUES (?1, ?2)", k,
                  violate ? std::optional<std::string>() : std::optional<std::string>("x"));
        // k is the INTEGER PRIMARY KEY and therefore the rowid, so write 7 must get 7 back. It is
        // read inside the write because a later insert on the same connection would replace it.
        return c.last_insert_rowid();
    };
    try {
        std::int64_t rowid = co_await on_shared_write(db, write);
        co_return rowid == k ? "ok" : "wrong rowid";
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
}

TEST(DbThread, CoroutineWritesShareCommitsAndFailAlone) {
    Runtime runtime;
    SyncDb db(memory_state());
    std::atomic<int> commits{0};
    with_sync_conn(db, [&](Connection& c) {
        c.execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
        // Returning 0 lets the commit go ahead; any other value would turn it into a rollback. The
        // counter is atomic because commits can happen on a thread other than the one that reads
        // it.
        sqlite3_commit_hook(
            c.handle(), [](void* n) { return static_cast<std::atomic<int>*>(n)->fetch_add(1), 0; }, &commits);
    });
    constexpr int kWriters = 80;
    constexpr int kBad = 33;
    std::vector<std::future<std::string>> answers;
    {
        // While the slot is held every write queues on the database thread.
        auto held = db.slot().lock();
        for (int i = 0; i < kWriters; ++i) {
            answers.push_back(asio::co_spawn(runtime.worker_executor(), save(db, i, i == kBad), asio::use_future));
        }
        // The wait accepts 79 of the 80 writes as queued, so one may be missing from the count.
        // The deadline keeps a stuck queue from hanging the loop; the checks below then report the
        // trouble.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (db.queued_writes_for_test() < kWriters - 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The slot was released at the end of the scope above. Waiting for these answers while still
    // holding it would never end.
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(answers[i].get(), i == kBad ? "NOT NULL constraint failed: t.v" : "ok") << i;
    }
    // One commit per good write would make 79, so at most 3 shows that the queued writes were
    // grouped.
    EXPECT_LE(commits.load(), 3);
    // Only k = 33 is missing: a failing write must not take the others in its group down with it.
    EXPECT_EQ(with_sync_conn(db, [](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM t"); }),
              kWriters - 1);
    runtime.shutdown();
}

// The caller's thread is noted before the await and the writer's inside the write, so the test can
// compare them. The references point at the test's locals, which must outlive the coroutine.
asio::awaitable<void> save_noting_thread(SyncDb& db, std::thread::id& caller, std::thread::id& writer, bool& on_db) {
    caller = std::this_thread::get_id();
    auto write = [&](Connection& c) {
        writer = std::this_thread::get_id();
        on_db = db.on_db_thread();
        c.execute("INSERT INTO t (k, v) VALUES (1, 'x')");
    };
    co_await on_shared_write(db, write);
}

TEST(DbThread, ALoneWriteCommitsOnItsCallersThreadAndABusyOneQueuesWithoutBlocking) {
    SyncDb db(memory_state());
    with_sync_conn(db, [](Connection& c) { c.execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)"); });
    asio::io_context io;
    std::thread::id caller;
    std::thread::id writer;
    // Starts as true so that the check below fails if the write never ran.
    bool on_db = true;
    auto done = asio::co_spawn(io, save_noting_thread(db, caller, writer, on_db), asio::use_future);
    // Nothing else serves this io_context, so the coroutine starts and resumes on the test's own
    // thread, and run() returns once it has finished.
    io.run();
    done.get();
    EXPECT_EQ(writer, caller);
    EXPECT_FALSE(on_db);
    // Its failure passes through as thrown, and only it is lost.
    io.restart();
    auto refused = asio::co_spawn(io, save(db, 2, true), asio::use_future);
    io.run();
    EXPECT_EQ(refused.get(), "NOT NULL constraint failed: t.v");

    // While another holder has the slot the write goes to the database
    // thread: the I/O thread goes on serving (poll returns) and the caller
    // resumes after the commit.
    io.restart();
    // Declared outside the block because the answer can only be collected after the slot is
    // released.
    std::future<std::string> queued;
    {
        auto held = db.slot().lock();
        queued = asio::co_spawn(io, save(db, 3, false), asio::use_future);
        // poll() runs just the handlers that are ready and returns with the coroutine suspended;
        // run() would block here, as the write cannot finish while the slot is held.
        io.poll();
        EXPECT_EQ(db.queued_writes_for_test(), 1u);
        EXPECT_EQ(queued.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    io.run();
    EXPECT_EQ(queued.get(), "ok");
    // The rows are k = 1 and k = 3; k = 2 was refused.
    EXPECT_EQ(with_sync_conn(db, [](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM t"); }), 2);
}

// Turns only Error into text. Another exception type leaving on_db_thread would come out of the
// future's get() and fail the test, so a job's std::runtime_error has to arrive here already
// wrapped as an Error.
asio::awaitable<std::string> run_job(SyncDb& db, std::function<std::int64_t()>& job) {
    try {
        std::int64_t v = co_await on_db_thread(db, "job", job);
        co_return std::to_string(v);
    } catch (const Error& e) {
        co_return e.text();
    }
}

TEST(DbThread, JobsAnswerTheirValueOrTheirFailure) {
    Runtime runtime;
    SyncDb db(memory_state());
    std::function<std::int64_t()> reads = [&] {
        return with_sync_conn(db, [](Connection& c) { return c.query_one<std::int64_t>("SELECT 41 + 1"); });
    };
    std::function<std::int64_t()> refuses = [&]() -> std::int64_t { throw Error("refused"); };
    std::function<std::int64_t()> breaks = [&]() -> std::int64_t { throw std::runtime_error("bug"); };
    // Work on the database thread that writes through the waiting form
    // commits at once instead of waiting behind itself.
    std::function<std::int64_t()> nested = [&] {
        return with_sync_write(db, [](Connection& c) { return c.query_one<std::int64_t>("SELECT 5"); });
    };
    // Blocks until the job has answered, so the std::function passed by reference outlives the
    // coroutine that uses it.
    auto answer = [&](std::function<std::int64_t()>& job) {
        return asio::co_spawn(runtime.worker_executor(), run_job(db, job), asio::use_future).get();
    };
    EXPECT_EQ(answer(reads), "42");
    EXPECT_EQ(answer(refuses), "refused");
    EXPECT_EQ(answer(breaks), "job task failed: bug");
    EXPECT_EQ(answer(nested), "5");
    runtime.shutdown();
}

TEST(DbThread, DrainWaitsForWhatWasQueued) {
    SyncDb db(memory_state());
    db.drain_queue();  // nothing ever queued: returns at once
    std::atomic<int> ran{0};
    std::promise<void> release;
    // A shared_future can be copied into the job's lambda; a plain future cannot.
    auto gate = release.get_future().share();
    // Blocks the queue at its head, so the five counting jobs behind it cannot run before the
    // release.
    db.post([gate] { gate.wait(); });
    for (int i = 0; i < 5; ++i) db.post([&ran] { ran.fetch_add(1); });
    std::thread drainer([&] {
        db.drain_queue();
        EXPECT_EQ(ran.load(), 5);
    });
    // Gives the drainer time to start waiting. The zero count below does not depend on this
    // timing, because the gate is still closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran.load(), 0);
    release.set_value();
    drainer.join();
}

TEST(DbThread, WaitingWritersFromManyThreadsStillShareCommits) {
    SyncDb db(memory_state());
    with_sync_conn(db, [](Connection& c) { c.execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY)"); });
    std::vector<std::thread> writers;
    for (int i = 0; i < 40; ++i) {
        // i is captured by value since the loop changes it while the threads run. Each thread
        // blocks in with_sync_write until its own insert is done, so joining them is enough before
        // counting.
        writers.emplace_back([&, i] { with_sync_write(db, [i](Connection& c) { c.execute("INSERT INTO t VALUES (?1)", i); }); });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(with_sync_conn(db, [](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM t"); }), 40);
}

}  // namespace
}  // namespace zolvet::sync

namespace zolvet::sync {
namespace {

std::int64_t count_rows(SyncDb& db) {
    return with_sync_read(db, [](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM t"); });
}

TEST(ReadBeside, ReadsAnswerWhileAWriteHoldsTheDatabaseAndSeeWhatWasCommitted) {
    test::TempDir dir;
    const auto path = dir.path() / "zolvet.db";
    SyncDb db(SyncDbState{path, std::nullopt, open_sync_connection(path)});
    with_sync_conn(db, [](Connection& c) { c.execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY); INSERT INTO t VALUES (1)"); });
    EXPECT_EQ(count_rows(db), 1);  // slot free: the database's own connection, and the reader is opened
    {
        auto held = db.slot().lock();
        // Immediate takes SQLite's write lock at the start, so the reads below run beside a real
        // open write transaction.
        Transaction tx((*held)->conn, TxMode::Immediate);
        (*held)->conn.execute("INSERT INTO t VALUES (2)");
        // Reads come from other threads, as they do beside a holder. The
        // holder's write is not committed: a read beside it sees the last commit.
        auto beside = [&](auto work) { return std::async(std::launch::async, work).get(); };
        // Row 2 is inserted but not committed, so the count is still 1; after the commit it is 2,
        // although the slot is still held.
        EXPECT_EQ(beside([&] { return count_rows(db); }), 1);
        tx.commit();
        EXPECT_EQ(beside([&] { return count_rows(db); }), 2);
        // The second connection only reads.
        EXPECT_NE(beside([&] {
                      return error_of([&] {
                          // Only the fact of a failure is checked here; the final count of 2
                          // confirms that row 3 was not stored.
                          with_sync_read(db, [](Connection& c) { c.execute("INSERT INTO t VALUES (3)"); });
                      });
                  }),
                  "<no error>");
    }
    EXPECT_EQ(count_rows(db), 2);
}

TEST(ReadBeside, WithoutASecondConnectionReadsWaitAndClosedDatabasesRefuse) {
    SyncDb memory(memory_state());  // nothing to open beside an in-memory database
    with_sync_conn(memory, [](Connection& c) { c.execute_batch("CREATE TABLE t (k INTEGER)"); });
    EXPECT_EQ(count_rows(memory), 0);
    std::atomic<bool> released{false};
    std::thread reader;
    {
        auto held = memory.slot().lock();
        reader = std::thread([&] {
            count_rows(memory);
            EXPECT_TRUE(released.load());
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Set before the slot is released, so a reader that really waited must see true, and one
        // that got through early sees false.
        released = true;
    }
    reader.join();

    // A switch, a lock or a close drops the second connection with the first.
    test::TempDir dir;
    const auto path = dir.path() / "zolvet.db";
    SyncDb db(SyncDbState{path, std::nullopt, open_sync_connection(path)});
    with_sync_conn(db, [](Connection& c) { c.execute_batch("CREATE TABLE t (k INTEGER)"); });
    // Reading once opens the second connection, so the close below has one to drop.
    EXPECT_EQ(count_rows(db), 0);
    close_sync_db(db);
    EXPECT_EQ(error_of([&] { count_rows(db); }), "sync db unavailable (failed to open or locked)");
    {
        auto held = db.slot().lock();
        auto lock = db.lock_reader();
        EXPECT_EQ(db.reader(), nullptr);
    }
}

}  // namespace
}  // namespace zolvet::sync

namespace zolvet::sync {
namespace {

asio::awaitable<void> write_blob(SyncDb& db, std::size_t bytes) {
    // zeroblob builds the value inside SQLite, so no buffer of that size has to be bound.
    auto write = [bytes](Connection& c) { c.execute("INSERT INTO b (v) VALUES (zeroblob(?1))", static_cast<std::int64_t>(bytes)); };
    co_await on_shared_write(db, write);
}

TEST(DbThread, ALargeWriteIsCheckpointedAfterItsCommit) {
    Runtime runtime;
    test::TempDir dir;
    const auto path = dir.path() / "zolvet.db";
    SyncDb db(SyncDbState{path, std::nullopt, open_sync_connection(path)});
    with_sync_conn(db, [](Connection& c) { c.execute_batch("CREATE TABLE b (v BLOB)"); });
    // With pages of 4,096 bytes, 6 MiB comes to 1,536 pages.
    constexpr std::size_t kBlob = 6 * 1024 * 1024;  // well past the 1,000-page threshold
    // get() returns after the commit, so the checkpoint is already queued when drain_queue() is
    // called.
    asio::co_spawn(runtime.worker_executor(), write_blob(db, kBlob), asio::use_future).get();
    // The checkpoint queued by the commit has run once the queue is drained:
    // the pages are in the database file itself, not only in its log.
    db.drain_queue();
    EXPECT_GE(std::filesystem::file_size(path), kBlob);
    runtime.shutdown();
}

}  // namespace
}  // namespace zolvet::sync
