/*
 * Runs sliced lists against in-memory databases and checks when such a list may store its cursor.
 * A ScopeMark is taken while the connection is held, before the first slice; once the generation
 * of its scope is raised, the list ends as Stopped and its finish step does not run. One test
 * raises generations from a second thread that gets the database between two slices, the other
 * between whole lists.
 */
#include "sync/db/scope_generation.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "sync/db/sync_db.h"

namespace zolvet::sync {
namespace {

SyncDbState memory_state() {
    return SyncDbState{"/nonexistent/zolvet.db", std::string("u1"), Connection::open_memory()};
}

// A list of two slices into scope "s" ending with its cursor, and a writer
// that takes the database between the two slices.
TEST(SlicesToCursor, AWriterBetweenTwoSlicesOfItsScopeStopsTheListBeforeItsCursor) {
    struct Case {
        const char* name;
        const char* list_scope;
        std::function<void()> writer;  // empty: no writer
        ListEnd end;
    };
    // The vault-wide raise has to reach vault:u1 but not the workspace scope s, so it appears
    // twice with different ends.
    const Case cases[] = {
        {"no writer", "s", {}, ListEnd::Whole},
        {"the list's scope", "s", [] { raise_scope_generation("s"); }, ListEnd::Stopped},
        {"another scope", "s", [] { raise_scope_generation("t"); }, ListEnd::Whole},
        {"every vault scope", "vault:u1", [] { raise_vault_scope_generations(); }, ListEnd::Stopped},
        {"every vault scope, a workspace list", "s", [] { raise_vault_scope_generations(); }, ListEnd::Whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncDb db(memory_state());
        with_sync_conn(db, [](Connection& conn) {
            conn.execute_batch("CREATE TABLE t (k INTEGER PRIMARY KEY); CREATE TABLE cursor (v INTEGER)");
        });
        ScopeMark mark = with_sync_conn(db, [&](Connection&) { return ScopeMark::take(c.list_scope); });
        std::jthread writer;
        auto item = [&](Connection& conn, std::size_t i) {
            conn.execute("INSERT INTO t (k) VALUES (?1)", static_cast<std::int64_t>(i));
            // Indexes start at 0, so this lets only the last item of the first slice go on. That
            // item then waits until the writer queues for the database; returning earlier could
            // let the second slice start before the writer.
            if (i + 1 != kSliceItems || !c.writer) return;
            writer = std::jthread([&] {
                with_sync_conn(db, [&](Connection& w) {
                    w.execute("DELETE FROM t");
                    c.writer();
                });
            });
            while (db.waiting_callers_for_test() == 0) std::this_thread::yield();
        };
        auto finish = [](Connection& conn) { conn.execute("INSERT INTO cursor (v) VALUES (1)"); };
        EXPECT_EQ(with_sync_conn_slices_to_cursor(db, "u1", mark, 2 * kSliceItems, item, finish), c.end);
        // Assigning an empty jthread joins the writer, so its delete and raise are over before the
        // tables are read.
        writer = {};
        with_sync_conn(db, [&](Connection& conn) {
            const auto rows = conn.query_one<std::int64_t>("SELECT COUNT(*) FROM t");
            const auto cursors = conn.query_one<std::int64_t>("SELECT COUNT(*) FROM cursor");
            if (c.end == ListEnd::Stopped) {
                // The writer removed the first slice and the second was never written, so no row
                // may be left.
                EXPECT_EQ(rows, 0);
                EXPECT_EQ(cursors, 0);
            } else {
                EXPECT_EQ(cursors, 1);
                // A harmless writer still deletes the first slice, which leaves the kSliceItems
                // rows of the second; without a writer both slices stay.
                EXPECT_EQ(rows, static_cast<std::int64_t>(c.writer ? kSliceItems : 2 * kSliceItems));
            }
        });
    }
}

// An empty list still stores its cursor, and a mark no hold took never
// lets one through.
TEST(SlicesToCursor, AnEmptyListStoresItsCursorUnlessTheScopeChanged) {
    SyncDb db(memory_state());
    int stored = 0;
    auto item = [](Connection&, std::size_t) { FAIL(); };
    auto finish = [&](Connection&) { ++stored; };
    ScopeMark mark = with_sync_conn(db, [](Connection&) { return ScopeMark::take("e"); });
    EXPECT_EQ(with_sync_conn_slices_to_cursor(db, "u1", mark, 0, item, finish), ListEnd::Whole);
    EXPECT_EQ(stored, 1);
    raise_scope_generation("e");
    // The mark is the one that passed above; the raise alone turns the same call into Stopped, and
    // stored stays at 1.
    EXPECT_EQ(with_sync_conn_slices_to_cursor(db, "u1", mark, 0, item, finish), ListEnd::Stopped);
    EXPECT_EQ(with_sync_conn_slices_to_cursor(db, "u1", ScopeMark(), 0, item, finish), ListEnd::Stopped);
    EXPECT_EQ(stored, 1);
}

}  // namespace
}  // namespace zolvet::sync
