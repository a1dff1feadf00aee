// Applying changes that come from the cloud to a real account database.
#include "sync/engine/remote.h"

#include <gtest/gtest.h>

#include "sync/engine/engine_db_fixture.h"
#include "sync/engine/pull_cursor.h"

namespace zolvet::sync {
namespace {

using testing::EngineDbTest;
using zolvet::test::error_of;

// Version 3 and time 77 are fixed so that tests can recognise them in stored rows, as in
// "w1|Home|3|4|{}" below. A nullopt seq stands for a change without a server number, and the
// default "null" data suits tombstones.
RemoteChange change(std::string type, std::string id, std::optional<std::int64_t> seq, const char* data = "null",
                    bool deleted = false) {
    RemoteChange c;
    c.entity_type = std::move(type);
    c.entity_id = std::move(id);
    c.server_seq = seq;
    c.version = 3;
    c.updated_at = 77;
    c.deleted = deleted;
    c.data = JsonText::read(data);
    return c;
}

class RemoteApply : public EngineDbTest {
protected:
    ApplyOutcome apply(const RemoteChange& c, std::string_view scope = "w1") {
        return with_conn([&](Connection& conn) { return apply_remote_change(conn, scope, c); });
    }
};

// One wire type is split over two tables. The exact string "folder" selects schema_folders; a
// missing, differently cased or non-string kind falls through to schema_items. The kind is dropped
// from the stored data because the table already tells it, and the entity id is written in.
TEST_F(RemoteApply, SchemaNodesRouteByKindAndLoseIt) {
    struct Case {
        const char* data;
        const char* table;
    };
    const Case cases[] = {
        {R"({"kind":"folder","name":"f","sort_key":"a0"})", "schema_folders"},
        {R"({"kind":"item","name":"f"})", "schema_items"},
        {R"({"name":"f"})", "schema_items"},
        {R"({"kind":"Folder"})", "schema_items"},
        {R"({"kind":5})", "schema_items"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        // The counter gives both the id and the server number: the folder case comes first, so it
        // is n1 with number 1, which is the "a0|1" expected after the loop. Case n2 sends no
        // sort_key and gets "V".
        std::string id = "n" + std::to_string(++n);
        EXPECT_EQ(apply(change("schema_nodes", id, n, c.data)), ApplyOutcome::Applied);
        std::string data = rows(std::string("SELECT data FROM ") + c.table + " WHERE id = '" + id + "'");
        // Stops here if the row is not in the expected table, since parsing empty text would
        // throw.
        ASSERT_FALSE(data.empty());
        Json stored = Json::parse(data);
        EXPECT_FALSE(stored.contains("kind"));
        EXPECT_EQ(stored["id"], id);
    }
    EXPECT_EQ(rows("SELECT sort_key, server_seq FROM schema_folders"), "a0|1");
    EXPECT_EQ(rows("SELECT sort_key FROM schema_items WHERE id = 'n2'"), "V");
}

// Two things hold a change off: a queued edit of the same entity in the same scope (Pending), and
// a stored server number that is not lower than the incoming one (Stale). With 7 coming in, a
// stored 7 is stale, a stored 6 is overwritten, and a stored NULL counts as older.
TEST_F(RemoteApply, PendingAndStaleChangesWriteNothing) {
    sql("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
        "('w1', 'collections', 'c1', 'upsert', '{}', 1), ('w2', 'collections', 'c2', 'upsert', '{}', 1);"
        "INSERT INTO collections (id, workspace_id, data, updated_at, server_seq) VALUES "
        "('c3', 'w1', '{}', 1, 7), ('c4', 'w1', '{}', 1, 6), ('c5', 'w1', '{}', 1, NULL);");
    EXPECT_EQ(apply(change("collections", "c1", 9, "{}")), ApplyOutcome::Pending);
    EXPECT_EQ(apply(change("collections", "c2", 9, "{}")), ApplyOutcome::Applied);  // queued in another scope
    EXPECT_EQ(apply(change("collections", "c3", 7, R"({"x":1})")), ApplyOutcome::Stale);
    EXPECT_EQ(apply(change("collections", "c4", 7, R"({"x":1})")), ApplyOutcome::Applied);
    EXPECT_EQ(apply(change("collections", "c5", 7, R"({"x":1})")), ApplyOutcome::Applied);
    // c1 has no row because Pending wrote nothing, and c3 still has its old data. The applied rows
    // gained an id member.
    EXPECT_EQ(rows("SELECT id, data, server_seq FROM collections ORDER BY id"),
              R"(c2|{"id":"c2"}|9;c3|{}|7;c4|{"x":1,"id":"c4"}|7;c5|{"x":1,"id":"c5"}|7)");
}

// The row is stored under the scope "w1", not under the wire id "cloud-uid", and unlisted members
// such as extra do not reach its data column.
TEST_F(RemoteApply, WorkspacesAreKeyedByTheScope) {
    EXPECT_EQ(apply(change("workspaces", "cloud-uid", 4, R"({"name":"Home","extra":1})")), ApplyOutcome::Applied);
    EXPECT_EQ(rows("SELECT id, name, version, server_seq, data FROM workspaces"), "w1|Home|3|4|{}");
    EXPECT_EQ(apply(change("workspaces", "cloud-uid", 4, R"({"name":"Other"})")), ApplyOutcome::Stale);
    // A change without a name reports Applied but leaves the row as it was, number included: it
    // stays at 4, not 5. Applied therefore does not prove that something was written.
    EXPECT_EQ(apply(change("workspaces", "cloud-uid", 5, R"({"title":"no name"})")), ApplyOutcome::Applied);
    EXPECT_EQ(rows("SELECT name, server_seq FROM workspaces"), "Home|4");
    // Queued edits of the workspace carry its local id: they hold the change back.
    sql("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
        "('w1', 'workspaces', 'w1', 'upsert', '{}', 1)");
    EXPECT_EQ(apply(change("workspaces", "cloud-uid", 6, R"({"name":"Later"})")), ApplyOutcome::Pending);
    sql("DELETE FROM outbox");
    // Number 6 can be used again because the pending attempt above left the row at 4.
    EXPECT_EQ(apply(change("workspaces", "cloud-uid", 6, "null", true)), ApplyOutcome::Applied);
    EXPECT_EQ(rows("SELECT id, deleted, server_seq FROM workspaces"), "w1|1|6");
}

TEST_F(RemoteApply, UpsertDefaultsPerTable) {
    apply(change("extension_documents", "d1", 1, "[1,2]"));
    apply(change("extension_documents", "d2", 2,
                 R"({"extension_id":"ext","record_type":"page","parent_uid":"d1","sort_key":"b","title":"T"})"));
    // Members that have their own column are taken out of the data, with parent_uid going to
    // parent_id, so d2 keeps just its title and id. Array data has no place for an id and is
    // stored unchanged.
    EXPECT_EQ(rows("SELECT id, extension_id, record_type, parent_id, sort_key, data FROM extension_documents ORDER BY id"),
              R"(d1|unknown|record|NULL|V|[1,2];d2|ext|page|d1|b|{"title":"T","id":"d2"})");

    apply(change("requests", "r1", 3, R"({"name":"a"})"));
    apply(change("requests", "r2", 4, R"({"collection_id":5})"));
    apply(change("requests", "r3", 5, R"({"collection_id":"c9","id":"wrong"})"));
    // A missing collection_id becomes empty text and the number 5 reads back as 5. The id inside
    // the data gives way to the id of the change, so "wrong" is replaced by r3.
    EXPECT_EQ(rows("SELECT id, collection_id, data FROM requests ORDER BY id"),
              R"(r1||{"name":"a","id":"r1"};r2|5|{"id":"r2"};r3|c9|{"id":"r3"})");

    apply(change("variable_scopes", "v1", 6, R"({"other":true})"));
    apply(change("variable_scopes", "v2", 7, R"({"scope":"env:1","variables":{"a":"b"}})"));
    // Same (scope, name): the row keeps its id and takes the new data.
    apply(change("variable_scopes", "v3", 8, R"({"scope":"env:1","variables":null})"));
    // The data column holds the variables member alone: a missing one is stored as [], an explicit
    // null as null. The second change created the env:1 row as v2; the third updated it, so there
    // is no v3.
    EXPECT_EQ(rows("SELECT id, scope, data, server_seq FROM variable_scopes ORDER BY id"),
              R"(v1|workspace|[]|6;v2|env:1|null|8)");
}

// Row c1 belongs to w2, so neither the upsert nor the tombstone sent for w1 may touch it. Both
// still report Applied, which leaves the stored row as the real check.
TEST_F(RemoteApply, RowsOfAnotherScopeAreLeftAlone) {
    sql("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('c1', 'w2', '{\"mine\":1}', 1)");
    EXPECT_EQ(apply(change("collections", "c1", 3, R"({"theirs":1})")), ApplyOutcome::Applied);
    EXPECT_EQ(apply(change("collections", "c1", 4, "null", true)), ApplyOutcome::Applied);
    EXPECT_EQ(rows("SELECT workspace_id, data, deleted, server_seq FROM collections"), R"(w2|{"mine":1}|0|NULL)");
}

TEST_F(RemoteApply, VaultRecordsAreStagedAndUnknownTypesFail) {
    // The queued edit of i1 would make another entity type Pending. Vault records are staged in
    // vault_incoming instead of being written over local data, so i1 is still applied.
    sql("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
        "('vault:u1', 'vault_records', 'i1', 'upsert', '{}', 1)");
    EXPECT_EQ(apply(change("vault_records", "i1", 5, R"({"payload":"sealed","vault_id":"v"})"), "vault:u1"),
              ApplyOutcome::Applied);
    // A payload that is not a string is staged as empty text, while a missing vault_id and a
    // missing server number become NULL.
    EXPECT_EQ(apply(change("vault_records", "i2", std::nullopt, R"({"payload":3})", true), "vault:u1"),
              ApplyOutcome::Applied);
    EXPECT_EQ(rows("SELECT item_id, source, deleted, data, vault_id, version, server_seq, updated_at FROM vault_incoming"),
              "i1|pull|0|sealed|v|3|5|77;i2|pull|1||NULL|3|NULL|77");

    // A tombstone of an unknown type lands in collections; anything else fails.
    sql("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('x1', 'w1', '{}', 1)");
    EXPECT_EQ(apply(change("widgets", "x1", 9, "null", true)), ApplyOutcome::Applied);
    EXPECT_EQ(rows("SELECT deleted, server_seq FROM collections"), "1|9");
    EXPECT_EQ(error_of([&] { apply(change("widgets", "x2", 10, "{}")); }), "unknown entity type from wire: widgets");
}

// With c6 pending, c5 and c7 are written, but the cursor stops at 5, the last number before the
// held-back change. Moving it to 7 would put c6 behind the cursor. The returned ids leave c6 out.
TEST_F(RemoteApply, AHeldBackChangeStopsTheCursorButNotTheWrites) {
    sql("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
        "('w1', 'collections', 'c6', 'upsert', '{}', 1)");
    std::vector<RemoteChange> list = {change("collections", "c5", 5, "{}"), change("collections", "c6", 6, "{}"),
                                      change("collections", "c7", 7, "{}")};
    AppliedChanges page = with_conn([&](Connection& c) { return apply_pull_page(c, "w1", 2, list); });
    EXPECT_TRUE(page.held_back);
    EXPECT_EQ(page.entity_ids, (std::vector<std::string>{"c5", "c7"}));
    EXPECT_EQ(rows("SELECT id FROM collections ORDER BY id"), "c5;c7");
    EXPECT_EQ(rows("SELECT pull_cursor FROM sync_state WHERE workspace_id = 'w1' AND target = 'cloud'"), "5");
}

// The cursor starts at 10, so 11 is the next number expected. A list with just 12 leaves 11
// unseen: nothing is written and the result is held back.
TEST_F(RemoteApply, ChangesAtTheCursorApplyOnlyWithoutAGap) {
    with_conn([](Connection& c) { set_pull_cursor(c, "w1", kCloudTarget, 10); });
    auto at_cursor = [&](std::vector<RemoteChange> list) {
        return with_conn([&](Connection& c) { return apply_pulled_changes_at_cursor(c, "w1", kCloudTarget, list); });
    };
    AppliedChanges gap = at_cursor({change("collections", "g", 12, "{}")});
    EXPECT_TRUE(gap.held_back);
    EXPECT_TRUE(gap.entity_ids.empty());
    EXPECT_EQ(rows("SELECT COUNT(*) FROM collections"), "0");

    // This list contains 11, so both entries are written in list order although 15 comes first,
    // and the cursor ends at the highest number, 15. The unnumbered change that follows is written
    // without moving it.
    AppliedChanges unordered = at_cursor({change("collections", "a", 15, "{}"), change("collections", "b", 11, "{}")});
    EXPECT_FALSE(unordered.held_back);
    EXPECT_EQ(unordered.entity_ids, (std::vector<std::string>{"a", "b"}));
    AppliedChanges unnumbered = at_cursor({change("collections", "c", std::nullopt, "{}")});
    EXPECT_EQ(unnumbered.entity_ids, (std::vector<std::string>{"c"}));
    EXPECT_EQ(rows("SELECT pull_cursor FROM sync_state WHERE workspace_id = 'w1'"), "15");
}

}  // namespace
}  // namespace zolvet::sync
