#include "sync/account/board_private_move.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/test_support.h"
#include "sync/db/schema.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {
namespace {

using zolvet::test::error_of;

// Board B in personal:u1: c1 is a tombstone whose child g1 is live, n hangs
// on B through data.scope_id, "B::body" is its companion, x belongs to
// another extension. K's data is not JSON; T is already a team board.
constexpr const char* kSeed = R"SQL(
INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, sort_key, updated_at,
                                 version, deleted, server_seq) VALUES
 ('B', 'personal:u1', 'E', 'board', NULL, '{"title":"b","visibility":"private","teamId":null}', 'a', 5, 3, 0, 7),
 ('c1', 'personal:u1', 'E', 'column', 'B', '{}', 'b', 5, 2, 1, 8),
 ('g1', 'personal:u1', 'E', 'card', 'c1', '{}', 'c', 5, 2, 0, NULL),
 ('c2', 'personal:u1', 'E', 'column', 'B', '{}', 'd', 5, 4, 0, 9),
 ('n', 'personal:u1', 'E', 'note', NULL, '{"scope_id":"B"}', 'e', 5, 1, 0, NULL),
 ('B::body', 'personal:u1', 'E', 'body', NULL, 'text', 'f', 5, 1, 0, NULL),
 ('x', 'personal:u1', 'OTHER', 'card', 'B', '{}', 'g', 5, 1, 0, NULL),
 ('K', 'personal:u1', 'E', 'board', NULL, 'not json', 'h', 5, 1, 0, NULL),
 ('T', 'team:t1', 'E', 'board', NULL, '{"visibility":"team","teamId":"t1"}', 'i', 5, 1, 0, NULL);
INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) VALUES
 ('personal:u1', 'extension_documents', 'B', 'upsert', '{"set":{}}', 3, 1),
 ('personal:u1', 'extension_documents', 'g1', 'upsert', '{"set":{}}', NULL, 1),
 ('personal:u1', 'extension_documents', 'c1', 'delete', 'null', 2, 1),
 ('team:other', 'extension_documents', 'B', 'upsert', '{}', NULL, 1),
 ('personal:u1', 'workspaces', 'B', 'upsert', '{}', NULL, 1);
)SQL";

class BoardMove : public ::testing::Test {
protected:
    void SetUp() override {
        conn = Connection::open_memory();
        run_migrations(conn);
        conn.execute_batch(kSeed);
    }

    // One line per row: id, scope, version, server_seq, deleted.
    std::string records() {
        std::string out;
        Statement st = conn.prepare(
            "SELECT id || ' ' || workspace_id || ' v' || version || ' s' || ifnull(server_seq, '-') || ' d' || deleted"
            " FROM extension_documents ORDER BY id");
        while (st.step()) out += st.column_text(0) + "\n";
        return out;
    }
    std::string outbox() {
        std::string out;
        Statement st = conn.prepare("SELECT seq || ' ' || workspace_id || ' ' || entity_type || ' ' || entity_id"
                                    " FROM outbox ORDER BY seq");
        while (st.step()) out += st.column_text(0) + "\n";
        return out;
    }
    std::string scope_of(const char* id) {
        return conn.query_one<std::string>("SELECT workspace_id FROM extension_documents WHERE id = ?1", id);
    }
    std::string data_of(const char* id) {
        return conn.query_one<std::string>("SELECT data FROM extension_documents WHERE id = ?1", id);
    }

    Connection conn;
};

TEST_F(BoardMove, ToTeamCarriesTheLiveTreeAndItsQueuedEntries) {
    auto moved = move_records_to_team_scope(conn, "u1", "E", "B", "t1");
    EXPECT_EQ(moved, (std::vector<std::string>{"B", "B::body", "c2", "g1", "n"}));
    for (const char* id : {"B", "B::body", "c2", "g1", "n"}) EXPECT_EQ(scope_of(id), "team:t1") << id;
    // The tombstone and its queued delete stay; so does the other extension.
    EXPECT_EQ(scope_of("c1"), "personal:u1");
    EXPECT_EQ(scope_of("x"), "personal:u1");
    // Version, server_seq and deleted unchanged, one updated_at for all.
    EXPECT_EQ(records(),
              "B team:t1 v3 s7 d0\nB::body team:t1 v1 s- d0\nK personal:u1 v1 s- d0\nT team:t1 v1 s- d0\n"
              "c1 personal:u1 v2 s8 d1\nc2 team:t1 v4 s9 d0\ng1 team:t1 v2 s- d0\nn team:t1 v1 s- d0\n"
              "x personal:u1 v1 s- d0\n");
    EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(DISTINCT updated_at) FROM extension_documents"
                                           " WHERE workspace_id = 'team:t1' AND id <> 'T'"),
              1);
    EXPECT_GT(conn.query_one<std::int64_t>("SELECT updated_at FROM extension_documents WHERE id = 'B'"), 5);
    // Entries follow their records; nothing new is queued; entries of other
    // scopes or entity types stay where they are.
    EXPECT_EQ(outbox(),
              "1 team:t1 extension_documents B\n2 team:t1 extension_documents g1\n"
              "3 personal:u1 extension_documents c1\n4 team:other extension_documents B\n"
              "5 personal:u1 workspaces B\n");
    // Only the root is marked; its other members stay in place.
    EXPECT_EQ(data_of("B"), R"({"title":"b","visibility":"team","teamId":"t1"})");
    EXPECT_EQ(data_of("n"), R"({"scope_id":"B"})");
    EXPECT_EQ(data_of("B::body"), "text");
}

TEST_F(BoardMove, BackToPersonalMarksTheRootPrivate) {
    move_records_to_team_scope(conn, "u1", "E", "B", "t1");
    // g1's tombstoned parent stayed behind, so in the team scope g1 is no
    // longer below B and does not come back with it.
    EXPECT_EQ(move_records_to_personal_scope(conn, "u1", "E", "B", "t1"),
              (std::vector<std::string>{"B", "B::body", "c2", "n"}));
    for (const char* id : {"B", "B::body", "c2", "n"}) EXPECT_EQ(scope_of(id), "personal:u1") << id;
    EXPECT_EQ(scope_of("g1"), "team:t1");
    EXPECT_EQ(data_of("B"), R"({"title":"b","visibility":"private","teamId":null})");
    EXPECT_EQ(scope_of("T"), "team:t1");

    // A team root without the keys gets them; teamId is set to null, not removed.
    conn.execute("UPDATE extension_documents SET data = '{}' WHERE id = 'T'");
    EXPECT_EQ(move_records_to_personal_scope(conn, "u1", "E", "T", "t1").size(), 1u);
    EXPECT_EQ(data_of("T"), R"({"visibility":"private","teamId":null})");
}

TEST_F(BoardMove, RootWhoseDataIsNotJsonMovesUnmarked) {
    EXPECT_EQ(move_records_to_team_scope(conn, "u1", "E", "K", "t1"), std::vector<std::string>{"K"});
    EXPECT_EQ(scope_of("K"), "team:t1");
    EXPECT_EQ(data_of("K"), "not json");
}

TEST_F(BoardMove, RefusedRootsChangeNothing) {
    conn.execute("UPDATE extension_documents SET deleted = 1 WHERE id = 'K'");
    const std::string records_before = records();
    const std::string outbox_before = outbox();
    struct Case {
        bool to_team;
        const char* root;
        const char* extension;
        const char* error;
    };
    const Case cases[] = {
        {true, "missing", "E", "not_found"},
        {true, "K", "E", "not_found"},        // only a tombstone
        {true, "T", "E", "not_found"},        // already in the team scope
        {true, "B", "OTHER", "not_found"},    // another extension's tree
        {false, "B", "E", "not_found"},       // not in the team scope
        {true, "c2", "E", "not_top_level"},
        {true, "x", "OTHER", "not_top_level"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        auto move = c.to_team ? &move_records_to_team_scope : &move_records_to_personal_scope;
        EXPECT_EQ(error_of([&] { move(conn, "u1", c.extension, c.root, "t1"); }), c.error);
    }
    EXPECT_EQ(records(), records_before);
    EXPECT_EQ(outbox(), outbox_before);
    EXPECT_EQ(data_of("T"), R"({"visibility":"team","teamId":"t1"})");
}

TEST_F(BoardMove, ScopesAreFormedFromTheIdsAsGiven) {
    conn.execute("UPDATE extension_documents SET workspace_id = 'personal:' WHERE id = 'K'");
    EXPECT_EQ(move_records_to_team_scope(conn, "", "E", "K", "").size(), 1u);
    EXPECT_EQ(scope_of("K"), "team:");
}

}  // namespace
}  // namespace zolvet::sync
