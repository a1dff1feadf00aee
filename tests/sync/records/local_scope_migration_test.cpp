/*
 * Checks how the records of the scope personal:local move to another scope under new ids, and how
 * references to them follow. The first tests work on a RekeyPlan alone: planned_id fills its id
 * map, which remap_json_ids and planned_parent_id then read. The LocalScopeMigration tests run
 * migrate_personal_local_scope over a seeded in-memory database and find the moved rows by sort
 * key, because their ids differ on each run. Records and queued outbox entries have to change
 * together, so the last test wraps the move in a transaction and expects a late failure to undo
 * both.
 */
#include "sync/records/local_scope_migration.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/json.h"
#include "support/test_support.h"
#include "sync/db/schema.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {
namespace {

using zolvet::test::error_of;

// regex_match has to cover the whole string, so an id with a "::body" suffix does not pass;
// callers cut the suffix off first. The fixed 4 is the version digit and [89ab] the variant digit
// of a random UUID, and upper-case hex is refused.
bool is_lower_uuid_v4(const std::string& id) {
    static const std::regex kForm("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(id, kForm);
}

TEST(RekeyPlan, PlannedIdsAreStableFreshAndKeepBodiesPaired) {
    RekeyPlan plan;
    // Asking for the body before its owner is the harder order: the owner's id has to be planned
    // on the way and remembered, or the next call for "a" would answer a different one.
    const std::string body_first = planned_id("a::body", plan);  // plans its owner too
    const std::string owner = planned_id("a", plan);
    EXPECT_TRUE(is_lower_uuid_v4(owner)) << owner;
    EXPECT_EQ(body_first, owner + "::body");
    EXPECT_EQ(planned_id("a", plan), owner);

    const std::string b = planned_id("b", plan);
    EXPECT_EQ(planned_id("b::body", plan), b + "::body");
    EXPECT_NE(b, owner);
    // The suffix may repeat: the owner of "b::body::body" is "b::body", whose own owner is b, so
    // all three ids share one new UUID.
    EXPECT_EQ(planned_id("b::body::body", plan), b + "::body::body");
    // "::body" alone is the body of the empty id.
    const std::string empty_body = planned_id("::body", plan);
    EXPECT_EQ(empty_body, plan.ids.at("") + "::body");
    // Planning an id only fills plan.ids. Whether a record moves is kept apart in plan.moving,
    // which planned_parent_id consults.
    EXPECT_TRUE(plan.moving.empty());
}

TEST(RekeyPlan, RemapsWholeStringsOnly) {
    RekeyPlan plan;
    // The plan is filled by hand with short ids so that the expected JSON can be written out.
    plan.ids = {{"old", "NEW"}, {"x", "Y"}};
    struct Case {
        const char* input;
        const char* expected;
    };
    // A string is replaced only when all of it equals a planned id, at any depth of arrays and
    // objects. Member names are never replaced: {"old":"old"} becomes {"old":"NEW"}. Numbers, null
    // and member order come through as they were.
    const Case cases[] = {
        {R"("old")", R"("NEW")"},
        {R"("olde")", R"("olde")"},
        {R"("the old one")", R"("the old one")"},
        {R"({"old":"old","z":["x",1,null,true,{"x":"x"}],"a":2.5})",
         R"({"old":"NEW","z":["Y",1,null,true,{"x":"Y"}],"a":2.5})"},
        {"[]", "[]"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(to_compact(remap_json_ids(parse_strict(c.input), plan)), c.expected);
    }
}

TEST(RekeyPlan, ParentFollowsOnlyWhenItMoves) {
    RekeyPlan plan;
    plan.ids = {{"p", "P2"}, {"stay", "S2"}};
    // Both p and stay have new ids, but only p is moving. A child of stay must keep the old parent
    // id, since that record will still be found under it.
    plan.moving = {"p"};
    EXPECT_EQ(planned_parent_id(plan, std::nullopt), std::nullopt);
    EXPECT_EQ(planned_parent_id(plan, std::string("p")), "P2");
    EXPECT_EQ(planned_parent_id(plan, std::string("stay")), "stay");  // planned, but not moving
    EXPECT_EQ(planned_parent_id(plan, std::string("other")), "other");
    // A parent that moves without a planned id is an error; answering the old id would leave the
    // child pointing at a record that no longer has it.
    plan.moving.insert("unplanned");
    EXPECT_EQ(error_of([&] { planned_parent_id(plan, std::string("unplanned")); }),
              "re-key plan has no new id for unplanned");
}

// personal:local holds: P with its body and child C; tombstone D; E whose
// parent is outside the scope; S/S2/S3/J with scope_id pointing in, out,
// at a number, and data that is not JSON; Q::body whose owner is absent.
constexpr const char* kSeed = R"SQL(
INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, sort_key, updated_at,
                                 version, deleted, server_seq) VALUES
 ('P', 'personal:local', 'docs', 'page', NULL, '{"t":"p"}', 'a', 11, 3, 0, 4),
 ('P::body', 'personal:local', 'docs', 'body', NULL, '{}', 'b', 12, 2, 0, NULL),
 ('C', 'personal:local', 'task-manager', 'card', 'P', '{}', 'c', 13, 1, 0, NULL),
 ('D', 'personal:local', 'docs', 'page', 'P', '{}', 'd', 14, 4, 1, 5),
 ('E', 'personal:local', 'docs', 'page', 'outside', '{}', 'e', 15, 1, 0, NULL),
 ('S', 'personal:local', 'docs', 'page', NULL, '{"scope_id":"P","k":"P"}', 'f', 16, 1, 0, NULL),
 ('S2', 'personal:local', 'docs', 'page', NULL, '{"scope_id":"outside"}', 'g', 17, 1, 0, NULL),
 ('S3', 'personal:local', 'docs', 'page', NULL, '{"scope_id":5}', 'h', 18, 1, 0, NULL),
 ('J', 'personal:local', 'docs', 'page', NULL, 'P', 'i', 19, 1, 0, NULL),
 ('Q::body', 'personal:local', 'docs', 'body', NULL, '{}', 'j', 20, 1, 0, NULL),
 ('outside', 'personal:u1', 'docs', 'page', NULL, '{}', 'k', 21, 1, 0, NULL);
INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) VALUES
 ('personal:local', 'extension_documents', 'C', 'upsert', '{"set":{"parent_uid":"P","scope_id":"P","x":"P"}}', NULL, 1),
 ('personal:local', 'extension_documents', 'D', 'delete', 'null', 4, 2),
 ('personal:local', 'extension_documents', 'gone', 'delete', 'null', 1, 3),
 ('personal:local', 'extension_documents', 'E', 'upsert', 'not json', NULL, 4),
 ('personal:local', 'workspaces', 'P', 'upsert', '{"set":{"parent_uid":"P"}}', NULL, 5),
 ('personal:u1', 'extension_documents', 'outside', 'upsert', '{"set":{"parent_uid":"P"}}', NULL, 6);
)SQL";

// Gives each test its own in-memory database holding the kSeed rows, with helpers that read
// results without knowing the new ids.
class LocalScopeMigration : public ::testing::Test {
protected:
    void SetUp() override {
        conn = Connection::open_memory();
        // The schema has to exist before kSeed can insert into its tables.
        run_migrations(conn);
        conn.execute_batch(kSeed);
    }

    // The new id of the record that had sort key `sort_key` (ids change; sort keys do not).
    std::string id_by_sort_key(const char* sort_key) {
        // Each sort key from 'a' to 'k' occurs once in kSeed, so the query names exactly one
        // record before and after the move.
        return conn.query_one<std::string>("SELECT id FROM extension_documents WHERE sort_key = ?1", sort_key);
    }
    std::string column(const char* sql, const std::string& id) {
        return conn.query_one<std::string>(sql, id);
    }
    // Joins the first column of every row, one line per row. Callers build that column with || and
    // wrap nullable columns in ifnull, because a single NULL would turn the whole joined text into
    // NULL. They also need an ORDER BY for a stable result.
    std::string dump(const char* sql) {
        std::string out;
        Statement st = conn.prepare(sql);
        while (st.step()) out += st.column_text(0) + "\n";
        return out;
    }

    Connection conn;
};

TEST_F(LocalScopeMigration, RecordsTakeFreshIdsAndTheirReferencesFollow) {
    // kSeed has eleven records and one of them, 'outside', is already in personal:u1, which leaves
    // ten. The tombstone D is counted like the live ones.
    EXPECT_EQ(migrate_personal_local_scope(conn, "personal:u1"), 10u);
    EXPECT_EQ(conn.query_one<std::int64_t>(
                  "SELECT COUNT(*) FROM extension_documents WHERE workspace_id = 'personal:local'"), 0);

    const std::string p = id_by_sort_key("a");
    EXPECT_TRUE(is_lower_uuid_v4(p)) << p;
    EXPECT_EQ(id_by_sort_key("b"), p + "::body");
    const std::string q_body = id_by_sort_key("j");
    // Q::body has no owner row, yet it is still split into owner and suffix: the first 36
    // characters are a fresh UUID and the rest is "::body".
    EXPECT_TRUE(is_lower_uuid_v4(q_body.substr(0, 36)) && q_body.substr(36) == "::body") << q_body;

    const char* parent = "SELECT ifnull(parent_id, '-') FROM extension_documents WHERE id = ?1";
    // C and the tombstone D both had P as parent and follow it to its new id. E's parent is a
    // record outside the scope that keeps its id, so that reference stays.
    EXPECT_EQ(column(parent, id_by_sort_key("c")), p);
    EXPECT_EQ(column(parent, id_by_sort_key("d")), p);
    EXPECT_EQ(column(parent, id_by_sort_key("e")), "outside");
    EXPECT_EQ(column(parent, p), "-");

    const char* data = "SELECT data FROM extension_documents WHERE id = ?1";
    // In a record's data only scope_id is treated as a reference. The member k also holds "P" but
    // is plain content and must not change.
    EXPECT_EQ(column(data, id_by_sort_key("f")), R"({"scope_id":")" + p + R"(","k":"P"})");
    EXPECT_EQ(column(data, id_by_sort_key("g")), R"({"scope_id":"outside"})");
    // A scope_id that is a number names no record, and the data of J is the bare text P, which is
    // not JSON; both are stored back unchanged even though J's text equals an old id.
    EXPECT_EQ(column(data, id_by_sort_key("h")), R"({"scope_id":5})");
    EXPECT_EQ(column(data, id_by_sort_key("i")), "P");

    // Every moved row: version 1, no server_seq; the rest kept (the
    // tombstone included); the record outside stays as it was.
    EXPECT_EQ(dump("SELECT sort_key || ' ' || workspace_id || ' ' || extension_id || ' ' || record_type || ' v' ||"
                   " version || ' s' || ifnull(server_seq, '-') || ' d' || deleted || ' u' || updated_at"
                   " FROM extension_documents ORDER BY sort_key"),
              "a personal:u1 docs page v1 s- d0 u11\nb personal:u1 docs body v1 s- d0 u12\n"
              "c personal:u1 task-manager card v1 s- d0 u13\nd personal:u1 docs page v1 s- d1 u14\n"
              "e personal:u1 docs page v1 s- d0 u15\nf personal:u1 docs page v1 s- d0 u16\n"
              "g personal:u1 docs page v1 s- d0 u17\nh personal:u1 docs page v1 s- d0 u18\n"
              "i personal:u1 docs page v1 s- d0 u19\nj personal:u1 docs body v1 s- d0 u20\n"
              "k personal:u1 docs page v1 s- d0 u21\n");
}

// The queued references are found by their old scope, so they are rewritten
// before the entries leave it; entries of other scopes are left alone.
TEST_F(LocalScopeMigration, QueuedEntriesMoveWithNewIdsAndReferences) {
    migrate_personal_local_scope(conn, "personal:u1");
    const std::string p = id_by_sort_key("a");
    const std::string c = id_by_sort_key("c");
    const std::string d = id_by_sort_key("d");
    const std::string e = id_by_sort_key("e");
    // Entry 1 has parent_uid and scope_id rewritten while x keeps "P". Entry 3 names a record that
    // is not in the table, so it changes scope but keeps its entity id. Entry 4 takes E's new id
    // although its fields cannot be parsed. Entry 6 belongs to personal:u1 and keeps even its
    // parent_uid "P".
    EXPECT_EQ(dump("SELECT seq || ' ' || workspace_id || ' ' || entity_type || ' ' || entity_id || ' ' || op ||"
                   " ' ' || ifnull(base_version, '-') || ' ' || fields FROM outbox ORDER BY seq"),
              "1 personal:u1 extension_documents " + c + R"( upsert - {"set":{"parent_uid":")" + p +
                  R"(","scope_id":")" + p + R"(","x":"P"}})" + "\n" +
                  "2 personal:u1 extension_documents " + d + " delete 4 null\n" +
                  "3 personal:u1 extension_documents gone delete 1 null\n" +
                  "4 personal:u1 extension_documents " + e + " upsert - not json\n" +
                  // Any entity type takes the new id; only record changes get their fields rewritten.
                  "5 personal:u1 workspaces " + p + R"( upsert - {"set":{"parent_uid":"P"}})" + "\n" +
                  R"(6 personal:u1 extension_documents outside upsert - {"set":{"parent_uid":"P"}})" + "\n");
}

TEST_F(LocalScopeMigration, NothingToMoveAnswersZero) {
    const std::string before = dump("SELECT id || workspace_id FROM extension_documents ORDER BY id");
    // Source and target are the same scope here, so no record may get a new id and the five queued
    // entries stay where they are.
    EXPECT_EQ(migrate_personal_local_scope(conn, "personal:local"), 0u);
    EXPECT_EQ(dump("SELECT id || workspace_id FROM extension_documents ORDER BY id"), before);
    EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM outbox WHERE workspace_id = 'personal:local'"), 5);

    // An empty scope answers 0, yet its leftover queue still moves on.
    conn.execute("DELETE FROM extension_documents WHERE workspace_id = 'personal:local'");
    // With the records gone there is nothing to plan, so the queued entries change scope under
    // their old ids C, D, E and P.
    EXPECT_EQ(migrate_personal_local_scope(conn, "team:x"), 0u);
    EXPECT_EQ(dump("SELECT workspace_id || ' ' || entity_id FROM outbox ORDER BY seq"),
              "team:x C\nteam:x D\nteam:x gone\nteam:x E\nteam:x P\npersonal:u1 outside\n");
    EXPECT_EQ(migrate_personal_local_scope(conn, "team:x"), 0u);
}

TEST_F(LocalScopeMigration, AFailingStatementIsUndoneByTheCallersRollback) {
    // The trigger refuses only the entry for 'gone', the third in the queue, and only when its
    // workspace_id changes. Work done by earlier statements of the move is then still pending in
    // the transaction, since ABORT undoes just the failing statement.
    conn.execute_batch(
        "CREATE TRIGGER refuse BEFORE UPDATE OF workspace_id ON outbox WHEN NEW.entity_id = 'gone'"
        " BEGIN SELECT RAISE(ABORT, 'outbox is read-only'); END;");
    // The version belongs in this dump because the move resets it to 1; P starts at 3, so a
    // half-undone move would show.
    const char* records = "SELECT id || ' ' || workspace_id || ' ' || version FROM extension_documents ORDER BY id";
    const char* queue = "SELECT workspace_id || ' ' || entity_id || ' ' || fields FROM outbox ORDER BY seq";
    const std::string records_before = dump(records);
    const std::string queue_before = dump(queue);
    EXPECT_EQ(error_of([&] {
                  // The error leaves the block before commit is reached, and the transaction rolls
                  // back as tx is destroyed.
                  Transaction tx(conn);
                  migrate_personal_local_scope(conn, "personal:u1");
                  tx.commit();
              }),
              "outbox is read-only");
    EXPECT_EQ(dump(records), records_before);
    EXPECT_EQ(dump(queue), queue_before);
}

}  // namespace
}  // namespace zolvet::sync
