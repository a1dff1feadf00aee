/*
 * Exercises the holder of the one open sync database: who may use it, what a failure leaves behind
 * and how writes are grouped. The accessors lock the slot, run the given work and roll back a
 * transaction left open before they let go. An Error from the work passes through and keeps the
 * slot usable, whereas a foreign exception poisons it, except in shared writes. Shared writes are
 * gathered into batches and long lists are cut into slices, each with its own commit. The last
 * tests close the database at exit while other threads hold it or wait for it.
 */
#include "sync/db/sync_db.h"

#include <gtest/gtest.h>

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sync/db/boot.h"
#include "support/test_support.h"

namespace zolvet::sync {
namespace {

using zolvet::test::error_of;

// The path is only a label to be read back, because the connection is in memory. A nullopt target
// stands for the database without an account.
SyncDbState memory_state(SyncTarget target) {
    return SyncDbState{"/nonexistent/zolvet.db", std::move(target), Connection::open_memory()};
}

TEST(SyncDb, AccessorRunsWorkAndPassesItsErrorThrough) {
    SyncDb db(memory_state(std::nullopt));
    EXPECT_EQ(with_sync_conn(db, [](Connection& c) { return c.query_one<std::int64_t>("SELECT 7"); }), 7);
    EXPECT_EQ(error_of([&] { with_sync_conn(db, [](Connection&) { throw Error("work failed"); }); }), "work failed");
    // A failure of the work is not a failure of the holder: still usable.
    EXPECT_EQ(with_sync_conn(db, [](Connection&) { return 1; }), 1);
}

TEST(SyncDb, UnconfiguredAndClosedSlots) {
    SyncDb none;
    EXPECT_EQ(error_of([&] { with_sync_conn(none, [](Connection&) {}); }),
              "sync db unavailable (failed to open or locked)");
    // With nothing configured, the accessor bound to a target answers a shorter text than the
    // plain one; with a configured but closed database both give the longer.
    EXPECT_EQ(error_of([&] { with_sync_conn_for_target(none, "_local", [](Connection&) {}); }), "sync db unavailable");
    EXPECT_EQ(error_of([&] { current_sync_location(none); }), "sync db unavailable");
    EXPECT_EQ(current_sync_target(none), std::nullopt);

    // A default Connection is not open, which gives a slot with path and target but no database,
    // as for a locked file.
    SyncDb locked(SyncDbState{"/x/zolvet.db", std::string("acct"), Connection()});
    EXPECT_EQ(error_of([&] { with_sync_conn(locked, [](Connection&) {}); }),
              "sync db unavailable (failed to open or locked)");
    EXPECT_EQ(error_of([&] { with_sync_conn_for_target(locked, "acct", [](Connection&) {}); }),
              "sync db unavailable (failed to open or locked)");
    auto target = current_sync_target(locked);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(*target, SyncTarget("acct"));
    EXPECT_FALSE(none.slot().is_poisoned());
    EXPECT_FALSE(locked.slot().is_poisoned());
}

TEST(SyncDb, WhichDatabaseIsOpenIsAnsweredWhileAnotherHoldsTheSlot) {
    // A long holder (a hand-off merge) never holds up the callers that only
    // ask which account is open: folders, settings and the interface's
    // synchronous commands build on the answer.
    SyncDb db(memory_state(std::string("u1")));
    std::future<std::string> asked;
    {
        auto held = db.slot().lock();
        // The question is asked on another thread because this one holds the slot, and it runs all
        // three queries so that each has to answer without waiting.
        asked = std::async(std::launch::async, [&db] {
            return current_sync_account(db).value_or("?") + " " +
                   current_sync_location(db).db_path.string() + " " + target_text(*current_sync_target(db));
        });
        // Bounds only the old behaviour, which waited here until the slot was let go.
        ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    EXPECT_EQ(asked.get(), "u1 /nonexistent/zolvet.db u1");
    // A free slot is read as before: a poisoned one fails the question.
    db.slot().poison_for_test();
    EXPECT_EQ(error_of([&] { current_sync_target(db); }), "sync db lock poisoned");
    // Here a poisoned slot gives no account instead of an error, unlike the two other queries.
    EXPECT_EQ(current_sync_account(db), std::nullopt);
}

TEST(SyncDb, TargetBoundAccessorComparesTargets) {
    const std::string changed =
        "sync db target changed mid-operation (account switch raced a legacy-workspace migration) — aborting rather "
        "than risk writing into the wrong account's database";
    SyncDb local(memory_state(std::nullopt));
    SyncDb acct(memory_state(std::string("u1")));
    // An empty account id is a target of its own and not the same as having no account: the empty
    // text matches this database but not the local one.
    SyncDb empty_id(memory_state(std::string("")));
    struct Case {
        SyncDb* db;
        std::string_view expected;
        bool ok;
    };
    // Targets are compared exactly, so U1 does not match u1.
    const Case cases[] = {
        {&local, "_local", true}, {&local, "u1", false},   {&acct, "u1", true},  {&acct, "_local", false},
        {&acct, "u2", false},     {&acct, "U1", false},    {&empty_id, "", true}, {&local, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expected));
        std::string got = error_of([&] { with_sync_conn_for_target(*c.db, c.expected, [](Connection&) {}); });
        EXPECT_EQ(got, c.ok ? "<no error>" : changed);
    }
    // The size counts bytes: the dash takes three in UTF-8, so 158 characters make 160.
    EXPECT_EQ(changed.size(), 160u);
}

TEST(SyncDb, AbnormalEndPoisonsForGood) {
    SyncDb db(memory_state(std::string("u1")));
    // A runtime_error is not an Error, so the holder cannot tell what state the work left and
    // refuses the calls that follow.
    EXPECT_THROW(with_sync_conn(db, [](Connection&) { throw std::runtime_error("bug"); }), std::runtime_error);
    EXPECT_EQ(error_of([&] { with_sync_conn(db, [](Connection&) {}); }), "sync db lock poisoned");
    EXPECT_EQ(error_of([&] { with_sync_conn_for_target(db, "u1", [](Connection&) {}); }), "sync db lock poisoned");
    EXPECT_EQ(error_of([&] { current_sync_target(db); }), "sync db lock poisoned");
    EXPECT_EQ(error_of([&] { current_sync_location(db); }), "sync db lock poisoned");
    EXPECT_EQ(current_sync_account(db), std::nullopt);
}

TEST(SyncDb, TransactionLeftOpenIsRolledBackBeforeRelease) {
    SyncDb db(memory_state(std::nullopt));
    with_sync_conn(db, [](Connection& c) { c.execute_batch("CREATE TABLE t (x)"); });
    // This work returns normally with its transaction still open, so the rollback must not depend
    // on an exception.
    with_sync_conn(db, [](Connection& c) {
        c.execute_batch("BEGIN");
        c.execute("INSERT INTO t VALUES (1)");
    });
    EXPECT_EQ(error_of([&] {
                  with_sync_conn(db, [](Connection& c) {
                      c.execute_batch("BEGIN");
                      c.execute("INSERT INTO t VALUES (2)");
                      throw Error("gave up");
                  });
              }),
              "gave up");
    EXPECT_EQ(with_sync_conn(db, [](Connection& c) {
                  // Checked inside the next hold, where a transaction carried over from the
                  // earlier work would show.
                  EXPECT_FALSE(c.in_transaction());
                  return c.query_one<std::int64_t>("SELECT COUNT(*) FROM t");
              }),
              0);
}

TEST(SyncDb, SlotAndKeyAccessFollowTheSameRules) {
    SyncDb db(memory_state(std::string("u1")));
    EXPECT_EQ(error_of([&] { with_sync_slot(db, [](std::optional<SyncDbState>&) { throw Error("encryption is not enabled"); }); }),
              "encryption is not enabled");
    // Closing only the connection leaves the state in place, so the slot still counts as
    // configured but gives no database.
    with_sync_slot(db, [](std::optional<SyncDbState>& s) { s->conn.close(); });
    EXPECT_EQ(error_of([&] { with_sync_conn(db, [](Connection&) {}); }),
              "sync db unavailable (failed to open or locked)");
    with_sync_key(db, [](std::optional<SecretBytes>& k) { k.emplace(32); });
    EXPECT_TRUE(with_sync_key(db, [](std::optional<SecretBytes>& k) { return k.has_value(); }));
    db.wipe_key();
    EXPECT_FALSE(with_sync_key(db, [](std::optional<SecretBytes>& k) { return k.has_value(); }));
    // Key and database have separate locks: this exception poisons the key lock, and the last
    // check shows the database slot untouched.
    EXPECT_THROW(with_sync_key(db, [](std::optional<SecretBytes>&) { throw std::logic_error("bug"); }), std::logic_error);
    EXPECT_EQ(error_of([&] { with_sync_key(db, [](std::optional<SecretBytes>&) {}); }), "key lock poisoned");
    EXPECT_FALSE(db.slot().is_poisoned());
}

TEST(SyncDb, ConcurrentWorkNeverInterleaves) {
    SyncDb db(memory_state(std::nullopt));
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    auto worker = [&] {
        for (int i = 0; i < 200; ++i) {
            with_sync_conn(db, [&](Connection& c) {
                // fetch_add returns the value before the addition, so anything but 0 means that
                // the other thread is inside its work at the same time.
                if (inside.fetch_add(1) != 0) overlap = true;
                c.query_one<std::int64_t>("SELECT 1");
                inside.fetch_sub(1);
            });
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_FALSE(overlap);
}

TEST(SyncDb, SharedWritesCommitTogetherAndFailAlone) {
    SyncDb db(memory_state(std::nullopt));
    std::atomic<int> commits{0};
    with_sync_conn(db, [&](Connection& c) {
        c.execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
        // The hook counts real commits. It returns 0 because any other value would turn the commit
        // into a rollback.
        sqlite3_commit_hook(
            c.handle(), [](void* n) { return static_cast<std::atomic<int>*>(n)->fetch_add(1), 0; }, &commits);
    });
    constexpr int kWriters = 60;
    constexpr int kNullWriter = 17;     // violates NOT NULL
    constexpr int kThrowingWriter = 41;  // inserts, then fails with a foreign exception
    std::vector<std::string> outcome(kWriters);
    std::vector<std::thread> writers;
    {
        // While the slot is held, the first writer waits for it as the
        // leader of a batch and all the others queue behind it.
        auto held = db.slot().lock();
        // The threads are started while the slot is held, so none can finish early and the writes
        // gather into a batch.
        for (int i = 0; i < kWriters; ++i) {
            writers.emplace_back([&, i] {
                try {
                    auto rowid = with_sync_write(db, [&](Connection& c) {
                        // An INTEGER PRIMARY KEY is the rowid, so each writer inserts its own
                        // number and must read that number back. Another writer's insert in
                        // between would give a wrong rowid.
                        c.execute("INSERT INTO t (k, v) VALUES (?1, ?2)", i,
                                  i == kNullWriter ? std::optional<std::string>() : std::optional<std::string>("x"));
                        // The row is already inserted at this point, so it has to be undone alone
                        // while the others in the batch are kept.
                        if (i == kThrowingWriter) throw std::runtime_error("bug in writer");
                        return c.last_insert_rowid();
                    });
                    outcome[i] = rowid == i ? "ok" : "wrong rowid";
                } catch (const std::exception& e) {
                    outcome[i] = e.what();
                }
            });
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The leader is not in the queue, hence 60 - 1 = 59. The deadline keeps a lost writer from
        // hanging the test, which then goes on to the checks below.
        while (db.queued_writes_for_test() < kWriters - 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    for (auto& t : writers) t.join();
    for (int i = 0; i < kWriters; ++i) {
        std::string want = i == kNullWriter ? "NOT NULL constraint failed: t.v"
                           : i == kThrowingWriter ? "bug in writer"
                                                  : "ok";
        EXPECT_EQ(outcome[i], want) << i;
    }
    with_sync_conn(db, [&](Connection& c) {
        EXPECT_FALSE(c.in_transaction());
        // Of the 60 writers two fail, which leaves 58 rows.
        EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM t"), kWriters - 2);
        EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM t WHERE k IN (?1, ?2)", kNullWriter, kThrowingWriter), 0);
    });
    // One batch for the leader's own write (or a few), one for the queue.
    EXPECT_LE(commits.load(), 3);
    // The foreign exception of one writer stays with that writer, whereas the same exception in
    // with_sync_conn would poison the slot.
    EXPECT_FALSE(db.slot().is_poisoned());
}

TEST(SyncDb, SharedWritesFailTogetherWithoutADatabase) {
    SyncDb locked(SyncDbState{"/x/zolvet.db", std::string("acct"), Connection()});
    EXPECT_EQ(error_of([&] { with_sync_write(locked, [](Connection&) {}); }),
              "sync db unavailable (failed to open or locked)");
    // A commit that fails fails every write it held.
    SyncDb db(memory_state(std::nullopt));
    with_sync_conn(db, [](Connection& c) {
        // A deferred foreign key is checked at the commit and not at the insert, so the write
        // itself succeeds and the commit of the batch fails.
        c.execute_batch(
            "PRAGMA foreign_keys = ON;"
            "CREATE TABLE p (id INTEGER PRIMARY KEY);"
            "CREATE TABLE c (pid INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)");
    });
    EXPECT_EQ(error_of([&] { with_sync_write(db, [](Connection& c) { c.execute("INSERT INTO c VALUES (9)"); }); }),
              "FOREIGN KEY constraint failed");
    // The failed commit must leave no transaction open, or this write could not start and commit
    // its own.
    EXPECT_EQ(with_sync_write(db, [](Connection& c) { return c.execute("INSERT INTO p VALUES (1)"); }), 1);
    EXPECT_EQ(with_sync_conn(db, [](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM c"); }), 0);
}

// A long list is written a slice per transaction; a failing item loses only
// itself: everything before it, in its slice too, stays committed. The
// edges: a list of exactly one slice or one item more, a failure on the
// first or the last item of a slice.
TEST(SyncDb, SlicesCommitApartAndAFailingItemKeepsThoseBefore) {
    // No item has this index, so it stands for a list in which nothing fails.
    constexpr std::size_t kNone = SIZE_MAX;
    struct Case {
        std::size_t count, failing;
        int commits;  // when nothing fails
    };
    const Case cases[] = {
        {kSliceItems, kNone, 1},          {kSliceItems + 1, kNone, 2},       {3 * kSliceItems, 2 * kSliceItems + 500, 0},
        {3 * kSliceItems, 0, 0},          {3 * kSliceItems, kSliceItems - 1, 0}, {3 * kSliceItems, kSliceItems, 0},
        {3 * kSliceItems, 3 * kSliceItems - 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " items, failing " << c.failing);
        SyncDb db(memory_state(std::nullopt));
        std::atomic<int> commits{0};
        with_sync_conn(db, [&](Connection& conn) {
            conn.execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
            sqlite3_commit_hook(
                conn.handle(), [](void* n) { return static_cast<std::atomic<int>*>(n)->fetch_add(1), 0; }, &commits);
        });
        auto write = [&] {
            with_sync_conn_slices(db, kLocalTarget, c.count, [&](Connection& conn, std::size_t i) {
                conn.execute("INSERT INTO t (k, v) VALUES (?1, ?2)", static_cast<std::int64_t>(i),
                             i == c.failing ? std::optional<std::string>() : std::optional<std::string>("x"));
            });
        };
        // Indexes start at 0, so the failing index equals the number of items before it: a failure
        // at kSliceItems leaves exactly one full slice, one at 0 leaves nothing.
        const std::size_t stored = c.failing == kNone ? c.count : c.failing;
        if (c.failing == kNone) {
            write();
            // One item more than a slice needs a second commit, so kSliceItems + 1 items give 2.
            EXPECT_EQ(commits.load(), c.commits);
        } else {
            EXPECT_EQ(error_of(write), "NOT NULL constraint failed: t.v");
        }
        with_sync_conn(db, [&](Connection& conn) {
            EXPECT_FALSE(conn.in_transaction());
            EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM t"), static_cast<std::int64_t>(stored));
            // MAX over an empty table is NULL and not a number, so it is asked only when rows
            // exist. With the count it proves that rows 0 to stored - 1 are all there, with no gap
            // and none after the failed item.
            if (stored > 0) {
                EXPECT_EQ(conn.query_one<std::int64_t>("SELECT MAX(k) FROM t"), static_cast<std::int64_t>(stored) - 1);
            }
        });
        EXPECT_FALSE(db.slot().is_poisoned());
    }
}

// Every slice goes to the database the list began in: once another
// account's database is open, the rest of the list is refused.
TEST(SyncDb, SlicesStayWithTheDatabaseTheyBeganIn) {
    SyncDb db(memory_state(std::string("u1")));
    with_sync_conn(db, [](Connection& conn) { conn.execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY)"); });
    // The list names another target from the start, so not even its first item may run.
    EXPECT_EQ(error_of([&] { with_sync_conn_slices(db, "u2", 1, [](Connection&, std::size_t) { FAIL(); }); }),
              std::string(kSyncDbTargetChanged));
    // A switch that comes while the first slice is written takes the slot
    // before the second one.
    std::size_t ran = 0;
    // Declared after the database and so destroyed first: the thread is joined before the slot it
    // locks goes away.
    std::jthread switcher;
    EXPECT_EQ(error_of([&] {
                  with_sync_conn_slices(db, "u1", 2 * kSliceItems, [&](Connection& conn, std::size_t i) {
                      conn.execute("INSERT INTO t (k) VALUES (?1)", static_cast<std::int64_t>(i));
                      ++ran;
                      // The last item of the first slice starts the switch and then waits until it
                      // queues for the slot, so the switch gets in before the second slice.
                      if (i + 1 != kSliceItems) return;
                      // Changing the target alone is enough, since the target is what each slice
                      // compares before it writes.
                      switcher = std::jthread([&] { (*db.lock_slot())->target = std::string("u2"); });
                      while (db.waiting_callers_for_test() == 0) std::this_thread::yield();
                  });
              }),
              std::string(kSyncDbTargetChanged));
    // The first slice ran in full and no item of the second was called.
    EXPECT_EQ(ran, kSliceItems);
}

// A database file with one committed row, as the exit's tests find it.
SyncDbState file_state(const std::filesystem::path& file) {
    // The values differ from those the tests insert, so the reader can tell this committed row
    // from work that was cut off.
    Connection conn = Connection::open(file);
    conn.execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);");
    return SyncDbState{file, std::string("u1"), std::move(conn)};
}

// Opens the file anew and so sees only what was committed, not the state of the connection under
// test.
std::vector<std::int64_t> committed_rows(const std::filesystem::path& file) {
    Connection conn = Connection::open(file);
    std::vector<std::int64_t> rows;
    Statement st = conn.prepare("SELECT v FROM t ORDER BY v");
    while (st.step()) rows.push_back(st.column_int64(0));
    return rows;
}

TEST(SyncDbExit, TheHolderIsInterruptedAndEveryWaiterRefused) {
    // What a holder may be doing when the program closes: one statement that
    // would never end, or a loop of short ones (a merge's row copies).
    struct Holder {
        std::string_view name;
        std::function<void(Connection&)> work;
    };
    // The two need different ways of being stopped: one has to be broken off inside a running
    // statement, the other must also be kept from starting the next.
    const Holder holders[] = {
        {"one endless statement",
         [](Connection& c) {
             c.query_one<std::int64_t>(
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n");
         }},
        {"endless short statements",
         [](Connection& c) {
             // The loop has no end condition and is left only when an insert throws.
             for (std::int64_t i = 2;; ++i) c.execute("INSERT INTO t VALUES (?1)", i);
         }},
    };
    for (const auto& holder : holders) {
        SCOPED_TRACE(holder.name);
        zolvet::test::TempDir dir;
        const auto file = dir.path() / "zolvet.db";
        // The futures below are declared after the database and are destroyed before it, so their
        // threads end while it still exists.
        SyncDb db(file_state(file));
        std::promise<void> holding;
        auto held = std::async(std::launch::async, [&] {
            return error_of([&] {
                with_sync_conn(db, [&](Connection& c) {
                    // Immediate takes the write lock at the start, so the exit meets an open write
                    // transaction in both cases.
                    Transaction tx(c, TxMode::Immediate);
                    c.execute("INSERT INTO t VALUES (-1)");
                    // Signalled after the first insert, so there is an uncommitted row for the
                    // exit to undo. The commit at the end is never reached.
                    holding.set_value();
                    holder.work(c);
                    tx.commit();
                });
            });
        });
        holding.get_future().wait();
        // Callers queued behind the holder, each by its own road.
        std::atomic<int> ran{0};
        auto conn_waiter = std::async(std::launch::async, [&] {
            return error_of([&] { with_sync_conn(db, [&](Connection&) { ++ran; }); });
        });
        auto target_waiter = std::async(std::launch::async, [&] {
            return error_of([&] { with_sync_conn_for_target(db, "u1", [&](Connection&) { ++ran; }); });
        });
        auto shared_writer = std::async(std::launch::async, [&] {
            return error_of([&] { with_sync_write(db, [&](Connection&) { ++ran; }); });
        });
        // The exit finds them waiting: a caller that comes after it gets a
        // grace of its own.
        while (db.waiting_callers_for_test() < 3) std::this_thread::yield();
        // Neither holder ends by itself, so any grace runs out; a short one keeps the test quick.
        db.close_at_exit(std::chrono::milliseconds(20));
        EXPECT_EQ(held.get(), "sync db closed: the program is closing");
        EXPECT_EQ(conn_waiter.get(), "sync db closed: the program is closing");
        EXPECT_EQ(target_waiter.get(), "sync db closed: the program is closing");
        EXPECT_EQ(shared_writer.get(), "sync db closed: the program is closing");
        // The waiters were refused before their work began, so none of them added to the count.
        EXPECT_EQ(ran.load(), 0);
        // The interruption reaches the holder as an Error and not as a foreign exception, so it
        // does not poison the slot.
        EXPECT_FALSE(db.slot().is_poisoned());
        // The holder's transaction went whole: only the row committed before it.
        EXPECT_EQ(committed_rows(file), std::vector<std::int64_t>{1});
        // Short work that comes once the database is free still runs.
        EXPECT_EQ(with_sync_conn(db, [](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM t"); }),
                  1);
    }
}

TEST(SyncDbExit, WorkInFlightEndsOnItsOwnWithinTheGrace) {
    // A save committing as the program closes lands: it is not cut.
    zolvet::test::TempDir dir;
    const auto file = dir.path() / "zolvet.db";
    SyncDb db(file_state(file));
    std::promise<void> holding;
    // Holds the work back until the test is about to close the database, so that the inserts and
    // the close overlap.
    std::promise<void> go_on;
    auto held = std::async(std::launch::async, [&] {
        return error_of([&] {
            with_sync_conn(db, [&](Connection& c) {
                Transaction tx(c, TxMode::Immediate);
                holding.set_value();
                go_on.get_future().wait();
                // The file starts with one row and this adds 4999, which makes the 5000 counted at
                // the end.
                for (std::int64_t i = 2; i <= 5000; ++i) c.execute("INSERT INTO t VALUES (?1)", i);
                tx.commit();
            });
        });
    });
    holding.get_future().wait();
    go_on.set_value();
    // The grace is far longer than the inserts should need, so the close has no reason to
    // interrupt them.
    db.close_at_exit(std::chrono::seconds(60));
    EXPECT_EQ(held.get(), "<no error>");
    EXPECT_EQ(committed_rows(file).size(), 5000u);
}

}  // namespace
}  // namespace zolvet::sync
