/*
 * Checks which records make up the tree below a root, in what order they are listed and which
 * roots are accepted. collect_record_subtree gathers the rows, require_top_level_root judges the
 * gathered list, and record_row_to_wire converts a single row. All of them run on one small seeded
 * graph with a tombstone, a companion body and a parent loop.
 */
#include "sync/records/record_tree.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/test_support.h"
#include "sync/db/schema.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {
namespace {

// Seeds a fresh in-memory database for each test, so RootChecks can tombstone R without affecting
// the others.
class RecordTree : public ::testing::Test {
protected:
    void SetUp() override {
        conn = Connection::open_memory();
        run_migrations(conn);
        // R: root; c1 child (tombstoned) with a live grandchild g1; x: no
        // parent but data.scope_id = R; x's own child y is not in the tree;
        // "R::body" companion with data that is not JSON; Z (upper case)
        // sorts before lower case; o: same parent but another extension.
        conn.execute_batch(R"SQL(
INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, sort_key, updated_at,
                                 version, deleted) VALUES
 ('R', 'W', 'E', 'board', NULL, '{}', 'a', 1, 1, 0),
 ('c1', 'W', 'E', 'card', 'R', '{}', 'b', 1, 1, 1),
 ('g1', 'W', 'E', 'card', 'c1', '{}', 'c', 1, 1, 0),
 ('x', 'W', 'E', 'note', NULL, '{"scope_id":"R"}', 'd', 1, 1, 0),
 ('y', 'W', 'E', 'note', 'x', '{}', 'e', 1, 1, 0),
 ('R::body', 'W', 'E', 'body', NULL, 'not json', 'f', 1, 1, 0),
 ('Z', 'W', 'E', 'card', 'R', '{}', 'g', 1, 1, 0),
 ('o', 'W', 'OTHER', 'card', 'R', '{}', 'h', 1, 1, 0),
 ('loopA', 'W', 'E', 'card', 'loopB', '{}', 'i', 1, 1, 0),
 ('loopB', 'W', 'E', 'card', 'loopA', '{}', 'j', 1, 1, 0);
INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) VALUES
 ('W', 'extension_documents', 'R', 'upsert', '{}', NULL, 1),
 ('W', 'extension_documents', 'g1', 'upsert', '{}', NULL, 1),
 ('W', 'extension_documents', 'c1', 'delete', 'null', 1, 1),
 ('W2', 'extension_documents', 'R', 'upsert', '{}', NULL, 1);
)SQL");
    }
    std::string ids(const std::vector<RecordRow>& rows) {
        std::string out;
        for (const auto& r : rows) out += (out.empty() ? "" : ",") + r.id;
        return out;
    }
    Connection conn;
};

TEST_F(RecordTree, CollectsTheTreeRootFirstThroughTombstones) {
    auto live = collect_record_subtree(conn, "W", "E", "R", false);
    // c1 is left out as a tombstone but still walked through, so its child g1 is found. x belongs
    // by its scope_id; its child y does not follow. After the root, ids sort by byte value, which
    // puts Z before g1.
    EXPECT_EQ(ids(live), "R,R::body,Z,g1,x");
    // Data that cannot be parsed is returned as null instead of failing the whole tree.
    EXPECT_TRUE(live[1].data.is_null());
    EXPECT_EQ(ids(collect_record_subtree(conn, "W", "E", "R", true)), "R,R::body,Z,c1,g1,x");
    // The two are the upserts for R and g1; the entry for R in workspace W2 is not counted.
    EXPECT_EQ(count_tree_pending_ops(conn, "W", "E", "R"), 2u);  // the tombstone's delete does not count
    EXPECT_EQ(count_tree_pending_ops(conn, "W", "E", "missing"), 0u);
}

TEST_F(RecordTree, RootChecks) {
    conn.execute("UPDATE extension_documents SET deleted = 1 WHERE id = 'R'");
    struct Case {
        const char* root;
        const char* error;
    };
    // A tombstoned root answers the same as an unknown id. g1 and loopA exist but have a parent,
    // which is what makes them not_top_level.
    for (auto c : {Case{"missing", "not_found"}, Case{"R", "not_found"}, Case{"g1", "not_top_level"},
                   Case{"loopA", "not_top_level"}}) {
        auto rows = collect_record_subtree(conn, "W", "E", c.root, false);
        EXPECT_EQ(zolvet::test::error_of([&] { require_top_level_root(rows, c.root); }), c.error) << c.root;
    }
    // loopA and loopB are each other's parent; the walk has to list each once and stop.
    EXPECT_EQ(ids(collect_record_subtree(conn, "W", "E", "loopA", false)), "loopA,loopB");
    // x is tied to R only through its data, so the wire form reports no parent.
    auto wire = record_row_to_wire(collect_record_subtree(conn, "W", "E", "x", false).front());
    EXPECT_FALSE(wire.parent_id.has_value());
    EXPECT_EQ(wire.sort_key, "d");
}

}  // namespace
}  // namespace zolvet::sync
