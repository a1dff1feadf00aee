// The workspace store against a real account database file: outbox entries,
// row writes with change detection and tombstones, variable scopes,
// snapshots, deletes, the device scope and the legacy import's steps.
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "core/json.h"
#include "sync/records/device_scope.h"
#include "sync/workspace/external.h"
#include "sync/workspace/migrate.h"
#include "sync/workspace/outbox.h"
#include "sync/workspace/snapshot.h"
#include "sync/db/scope_generation.h"
#include "sync/db/switch.h"
#include "sync/workspace/workspace_rows.h"
#include "sync/workspace/workspace_test_db.h"
#include "support/test_support.h"

namespace zolvet::sync {
namespace {
namespace fs = std::filesystem;

Json j(std::string_view text) { return parse_strict(text); }

// Gives each test its own folder with a database file. The process id and test name in the
// folder's name keep test processes running side by side apart.
class WorkspaceStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ws-store-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run with the same process id may have left its folder behind, and old rows
        // would upset the counts.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        conn_ = testing::open_test_db(dir_ / "zolvet.db");
        // The tally of oversized changes is read without a connection, so a new database does not
        // clear it and one test's count would show up in the next.
        reset_oversized_changes_for_test();
    }
    void TearDown() override {
        // The connection has to close before its file is removed from under it.
        conn_.reset();
        fs::remove_all(dir_);
    }
    Connection& conn() { return *conn_; }

    std::int64_t scalar(const std::string& sql) {
        auto st = conn().prepare(sql);
        EXPECT_TRUE(st.step()) << sql;
        return st.column_int64(0);
    }
    std::string text(const std::string& sql) {
        auto st = conn().prepare(sql);
        EXPECT_TRUE(st.step()) << sql;
        return st.column_text(0);
    }
    // "entity_id op fields base" per outbox row of the workspace, in seq order.
    std::vector<std::string> outbox_rows(std::string_view workspace_id = "w1") {
        auto st = conn().prepare(
            "SELECT entity_id, op, fields, base_version FROM outbox WHERE workspace_id = ?1 ORDER BY seq");
        st.bind(1, workspace_id);
        std::vector<std::string> out;
        while (st.step()) {
            out.push_back(st.column_text(0) + " " + st.column_text(1) + " " + st.column_text(2) + " " +
                          (st.column_is_null(3) ? "-" : std::to_string(st.column_int64(3))));
        }
        return out;
    }
    // Builds rows without a parent from JSON texts. ensure_record_id may add an id to the data, so
    // it has to run before the data is copied into the row.
    std::vector<WorkspaceRow> rows(std::initializer_list<std::string_view> texts) {
        std::vector<WorkspaceRow> out;
        for (auto t : texts) {
            Json data = j(t);
            std::string id = ensure_record_id(data);
            out.push_back({id, data, std::nullopt});
        }
        return out;
    }

    fs::path dir_;
    // Held by pointer so that TearDown can close it before the folder goes.
    std::unique_ptr<Connection> conn_;
};

using zolvet::test::error_of;

TEST_F(WorkspaceStore, OutboxCapCountsTheCompactText) {
    // {"set":{"__value":"x..."},"unset":[]} is 33 bytes around the string.
    const std::string at_cap(kOutboxFieldsCap - 33, 'x');
    append_outbox_entry(conn(), "w1", "requests", "r1", "upsert", field_delta(std::nullopt, Json(at_cap)), 3);
    EXPECT_EQ(scalar("SELECT length(fields) FROM outbox"), 250000);
    EXPECT_EQ(scalar("SELECT base_version FROM outbox"), 3);

    // One more character makes 250001. The entry is left out without an error; only the tally for
    // the workspace remembers it, with the id and size of the last one.
    append_outbox_entry(conn(), "w1", "requests", "r2", "upsert", field_delta(std::nullopt, Json(at_cap + "x")),
                        std::nullopt);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), 1);
    auto tally = oversized_changes("w1");
    EXPECT_EQ(tally.count, 1u);
    EXPECT_EQ(tally.last_entity_id, "r2");
    EXPECT_EQ(tally.last_bytes, 250001u);
    EXPECT_EQ(oversized_changes("w2").count, 0u);

    // The operation name is checked by the table's own constraint, not before the insert. rfind
    // with position 0 tests for a prefix, as the rest of the message is not fixed here.
    EXPECT_EQ(error_of([&] {
                  append_outbox_entry(conn(), "w1", "requests", "r3", "rename", Json::object(), std::nullopt);
              }).rfind("outbox append failed: CHECK constraint failed", 0),
              0u);
    // Invalid UTF-8 cannot be written as JSON: the writer's text, nothing queued.
    EXPECT_NE(error_of([&] {
                  append_outbox_entry(conn(), "w1", "requests", "r4", "upsert", Json("\xFF"), std::nullopt);
              }).find("invalid UTF-8"),
              std::string::npos);
    // Only r1 was ever queued; the oversized, the misnamed and the unwritable entry left nothing
    // behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), 1);
}

TEST_F(WorkspaceStore, GitAckAndMaxSeq) {
    EXPECT_EQ(outbox_max_seq(conn(), "w1"), 0);
    append_outbox_entry(conn(), "w2", "collections", "c", "delete", Json(), 1);
    // The entry for w2 took a sequence number, but the maximum is per workspace, so w1 still
    // answers 0.
    EXPECT_EQ(outbox_max_seq(conn(), "w1"), 0);
    EXPECT_EQ(outbox_max_seq(conn(), "w2"), 1);
    record_git_ack(conn(), "w1", 7);
    // An acknowledgement lower than the stored one must not move the mark back, or entries already
    // pushed would count as new. The stored 7 stays, in the same single row.
    record_git_ack(conn(), "w1", -2);
    EXPECT_EQ(scalar("SELECT last_acked_outbox_seq FROM sync_state WHERE workspace_id = 'w1' AND target = 'git'"), 7);
    EXPECT_GT(scalar("SELECT last_push_at FROM sync_state WHERE workspace_id = 'w1'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_state"), 1);
}

TEST_F(WorkspaceStore, RowsAreInsertedRewrittenAndTombstonedOncePerRealChange) {
    auto list = rows({R"({"id":"a","v":1})", R"({"id":"b"})", R"({"id":"c"})"});
    // The return value counts rows written, so the first call answers 3 and the same list again
    // answers 0 with nothing queued.
    EXPECT_EQ(upsert_workspace_rows(conn(), RowTable::Collections, "w1", list, Queue::Yes), 3);
    EXPECT_EQ(upsert_workspace_rows(conn(), RowTable::Collections, "w1", list, Queue::Yes), 0);
    // Three keys with gaps between them, in list order; upper case sorts before lower case by byte
    // value.
    EXPECT_EQ(text("SELECT group_concat(sort_key, ',') FROM (SELECT sort_key FROM collections ORDER BY sort_key)"),
              "F,U,j");

    // b is dropped, a loses a member: one delta and one delete.
    EXPECT_EQ(upsert_workspace_rows(conn(), RowTable::Collections, "w1", rows({R"({"id":"a"})", R"({"id":"c"})"}),
                                    Queue::Yes),
              2);
    // b comes back: revived with all its fields and no base version.
    EXPECT_EQ(upsert_workspace_rows(conn(), RowTable::Collections, "w1",
                                    rows({R"({"id":"a"})", R"({"id":"b","x":2})", R"({"id":"c"})"}), Queue::Yes),
              1);
    // Entries for a change carry the version they were based on, here 1 for a's delta and b's
    // delete. First inserts and the revival of b have none and list every field. c was never
    // changed again and appears once.
    EXPECT_EQ(outbox_rows(), (std::vector<std::string>{
                                 R"(a upsert {"set":{"id":"a","v":1},"unset":[]} -)",
                                 R"(b upsert {"set":{"id":"b"},"unset":[]} -)",
                                 R"(c upsert {"set":{"id":"c"},"unset":[]} -)",
                                 R"(a upsert {"set":{},"unset":["v"]} 1)",
                                 R"(b delete null 1)",
                                 R"(b upsert {"set":{"id":"b","x":2},"unset":[]} -)",
                             }));
    // Insert, tombstone and revival are one step each, so b goes from 1 to 3: a revived row keeps
    // counting instead of starting over.
    EXPECT_EQ(scalar("SELECT version FROM collections WHERE id = 'b'"), 3);
    EXPECT_EQ(scalar("SELECT deleted FROM collections WHERE id = 'b'"), 0);

    // An empty list tombstones everything and says how many.
    EXPECT_EQ(upsert_workspace_rows(conn(), RowTable::Collections, "w1", {}, Queue::No), 3);
    EXPECT_EQ(count_live_rows(conn(), RowTable::Collections, "w1"), 0);
    // Queue::No tombstoned three rows without adding to the six entries above.
    EXPECT_EQ(outbox_rows().size(), 6u);
}

TEST_F(WorkspaceStore, RequestsFollowTheirCollection) {
    std::vector<WorkspaceRow> reqs = {{"r1", j(R"({"id":"r1"})"), "c1"}};
    upsert_workspace_rows(conn(), RowTable::Requests, "w1", reqs, Queue::Yes);
    // Only the parent changes here and the data stays equal, so the row must be compared by its
    // collection as well.
    reqs[0].parent = "c2";
    EXPECT_EQ(upsert_workspace_rows(conn(), RowTable::Requests, "w1", reqs, Queue::Yes), 1);
    // The new collection is not part of the data delta, so set and unset are both empty, yet the
    // change is still queued.
    EXPECT_EQ(outbox_rows().back(), R"(r1 upsert {"set":{},"unset":[]} 1)");
    EXPECT_EQ(text("SELECT collection_id FROM requests"), "c2");

    // A request without a parent is not caught beforehand; the insert reaches the NOT NULL column
    // and the database's message is passed on.
    std::vector<WorkspaceRow> orphan = {{"r9", j(R"({"id":"r9"})"), std::nullopt}};
    EXPECT_EQ(error_of([&] { upsert_workspace_rows(conn(), RowTable::Requests, "w1", orphan, Queue::Yes); }),
              "requests insert failed: NOT NULL constraint failed: requests.collection_id");
}

TEST_F(WorkspaceStore, SortKeysWidenPastThirtyRows) {
    std::vector<WorkspaceRow> list;
    // Builds 31 rows and drops the last, which leaves k0 to k29: thirty rows still fit
    // one-character keys.
    for (int i = 0; i < 31; ++i) list.push_back({"k" + std::to_string(i), Json::object(), std::nullopt});
    list.pop_back();
    upsert_workspace_rows(conn(), RowTable::Environments, "w30", list, Queue::No);
    EXPECT_EQ(scalar("SELECT MAX(length(sort_key)) FROM environments WHERE workspace_id = 'w30'"), 1);
    // A row id belongs to one workspace within a table, so the thirty rows need new ids before
    // they can be written to w31.
    for (auto& row : list) row.id += "-b";
    list.push_back({"extra", Json::object(), std::nullopt});
    upsert_workspace_rows(conn(), RowTable::Environments, "w31", list, Queue::No);
    // The minimum is checked because all keys widen together once there are 31 rows; a mix of
    // lengths would mean only some were widened.
    EXPECT_EQ(scalar("SELECT MIN(length(sort_key)) FROM environments WHERE workspace_id = 'w31'"), 2);

    // Reordering rewrites keys only: no outbox entry, versions move.
    std::reverse(list.begin(), list.end());
    // The order of rows is written locally but has no place in a field delta, so even Queue::Yes
    // queues nothing.
    EXPECT_GT(upsert_workspace_rows(conn(), RowTable::Environments, "w31", list, Queue::Yes), 0);
    EXPECT_TRUE(outbox_rows("w31").empty());
}

TEST_F(WorkspaceStore, ARowIdOfAnotherWorkspaceIsNeverRewritten) {
    upsert_workspace_rows(conn(), RowTable::SchemaItems, "A", rows({R"({"id":"x","of":"A"})"}), Queue::No);
    upsert_workspace_rows(conn(), RowTable::SchemaItems, "A", {}, Queue::No);  // a tombstone of A's
    // Ids are unique across workspaces within a table, and a tombstone still owns its id. Without
    // the check, B's save would overwrite or revive A's row.
    EXPECT_EQ(error_of([&] {
                  upsert_workspace_rows(conn(), RowTable::SchemaItems, "B", rows({R"({"id":"x","of":"B"})"}), Queue::Yes);
              }),
              "schema_items insert failed: row x belongs to another workspace");
    // The data, the owner and the tombstone of A's row are all as before the refused write.
    EXPECT_EQ(text("SELECT workspace_id || ' ' || data || ' ' || deleted FROM schema_items"), R"(A {"id":"x","of":"A"} 1)");
}

TEST_F(WorkspaceStore, VariableScopes) {
    // An empty list for a scope that has no row yet is not worth a row.
    write_variable_scope(conn(), "w1", "global", j("[]"), KeepNonEmpty::No, Queue::Yes);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM variable_scopes"), 0);

    write_variable_scope(conn(), "w1", "global", j(R"(["x"])"), KeepNonEmpty::Yes, Queue::Yes);
    // KeepNonEmpty::Yes ignores an empty list when something is stored, so ["x"] survives; the
    // same call with KeepNonEmpty::No a few lines down does clear it.
    write_variable_scope(conn(), "w1", "global", j("[]"), KeepNonEmpty::Yes, Queue::Yes);
    EXPECT_EQ(text("SELECT data FROM variable_scopes WHERE id = 'vs-global-w1'"), R"(["x"])");
    // The stored list is already ["x"], so this call writes nothing and adds no entry to the two
    // expected below.
    write_variable_scope(conn(), "w1", "global", j(R"(["x"])"), KeepNonEmpty::No, Queue::Yes);
    write_variable_scope(conn(), "w1", "global", j("[]"), KeepNonEmpty::No, Queue::Yes);
    EXPECT_EQ(text("SELECT data FROM variable_scopes WHERE id = 'vs-global-w1'"), "[]");
    EXPECT_EQ(outbox_rows(), (std::vector<std::string>{
                                 R"(vs-global-w1 upsert {"set":{"variables":["x"]},"unset":[]} -)",
                                 R"(vs-global-w1 upsert {"set":{"variables":[]},"unset":[]} 1)",
                             }));

    // A tombstoned scope saved again comes back to life and reads back.
    conn().prepare("UPDATE variable_scopes SET deleted = 1, data = '[\"y\"]'").run();
    // The list equals the stored ["y"], so comparing the data alone would find no change; the
    // tombstone is what makes the row be written.
    write_variable_scope(conn(), "w1", "global", j(R"(["y"])"), KeepNonEmpty::No, Queue::Yes);
    EXPECT_EQ(scalar("SELECT deleted FROM variable_scopes"), 0);
    EXPECT_EQ(load_workspace_snapshot(conn(), "w1")["globalVariables"], j(R"(["y"])"));
    // As with other revived rows, the entry has no base version and holds the full value.
    EXPECT_EQ(outbox_rows().back(), R"(vs-global-w1 upsert {"set":{"variables":["y"]},"unset":[]} -)");
}

TEST_F(WorkspaceStore, ImportedSnapshotReadsBackAndSkipsEmptyListsOnRequest) {
    // Mixes in odd values on purpose: a numeric collection id, a collection without requests, a
    // string where a variable list belongs, a numeric environment id and schemas without folders.
    const Json snap = j(R"({"workspaceName":"W","collections":[{"id":"c1","requests":[{"id":"r1"}]},{"id":2}],
        "environments":[{"id":"e1"}],"globalVariables":[1],"workspaceVariables":"odd",
        "selectedEnvironmentId":5,"schemas":{"items":[{"id":"i1"}]}})");
    import_workspace_snapshot(conn(), "w1", snap, {false, Queue::No});
    // The string in place of a list reads back as an empty list and the numeric
    // selectedEnvironmentId as the text "5". The numeric collection id stays a number inside the
    // data, and requests, kept in their own table, return inside their collection.
    EXPECT_EQ(to_compact(load_workspace_snapshot(conn(), "w1")),
              R"({"version":1,"workspaceName":"W","collections":[{"id":"c1","requests":[{"id":"r1"}]},)"
              R"({"id":2,"requests":[]}],"globalVariables":[1],"workspaceVariables":[],"environments":[{"id":"e1"}],)"
              R"("selectedEnvironmentId":"5","schemas":{"folders":[],"items":[{"id":"i1"}]}})");
    EXPECT_TRUE(outbox_rows().empty());

    const Json empties = j(R"({"collections":[],"environments":[],"schemas":{},"globalVariables":[]})");
    // The first option makes empty lists be skipped, so this import changes nothing at all.
    import_workspace_snapshot(conn(), "w1", empties, {true, Queue::Yes});
    EXPECT_TRUE(outbox_rows().empty());
    // Without that option an empty list means "delete what is there". The schemas object has no
    // items member, and that counts as empty too, so i1 goes.
    import_workspace_snapshot(conn(), "w1", empties, {false, Queue::Yes});
    // The second snapshot had no workspaceName and no selectedEnvironmentId; absent members like
    // these keep their stored values, unlike absent lists.
    EXPECT_EQ(to_compact(load_workspace_snapshot(conn(), "w1")),
              R"({"version":1,"workspaceName":"W","collections":[],"globalVariables":[],"workspaceVariables":[],)"
              R"("environments":[],"selectedEnvironmentId":"5","schemas":{"folders":[],"items":[]}})");
    EXPECT_EQ(outbox_rows().size(), 6u);  // c1, 2, r1, e1, the global scope, i1
}

TEST_F(WorkspaceStore, AnEmptyWorkspaceNameKeepsTheStoredName) {
    import_workspace_snapshot(conn(), "w1", j(R"({"workspaceName":"Team API"})"), {false, Queue::Yes});
    import_workspace_snapshot(conn(), "w1", j(R"({"workspaceName":""})"), {false, Queue::Yes});
    EXPECT_EQ(text("SELECT name FROM workspaces WHERE id = 'w1'"), "Team API");
    // Still version 1: the import with the empty name did not write the row at all.
    EXPECT_EQ(scalar("SELECT version FROM workspaces WHERE id = 'w1'"), 1);
    EXPECT_EQ(outbox_rows(), std::vector<std::string>{R"(w1 upsert {"set":{"name":"Team API"},"unset":[]} -)"});

    // Nor does an empty name create a row: not on a new workspace, not after
    // the full replace's delete.
    import_workspace_snapshot(conn(), "w2", j(R"({"workspaceName":""})"), {false, Queue::Yes});
    // A full replace deletes first, so there is no stored name left for it to keep.
    replace_workspace_snapshot(conn(), "w3", j(R"({"workspaceName":""})"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workspaces WHERE id IN ('w2', 'w3')"), 0);
    EXPECT_TRUE(outbox_rows("w2").empty());
}

TEST_F(WorkspaceStore, ElementsWithoutIdsGetNewRowsEachTime) {
    const Json snap = j(R"({"environments":[{"name":"dev"}]})");
    import_workspace_snapshot(conn(), "w1", snap, {false, Queue::No});
    // The element has no id, so each import makes a new one. The first import's row is not in the
    // second list and becomes a tombstone, which gives two rows with one live.
    import_workspace_snapshot(conn(), "w1", snap, {false, Queue::No});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM environments"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM environments WHERE deleted = 0"), 1);
    auto loaded = load_workspace_snapshot(conn(), "w1")["environments"][0];
    EXPECT_EQ(loaded["name"], "dev");
    EXPECT_EQ(loaded["id"].get<std::string>().size(), 36u);
}

TEST_F(WorkspaceStore, AFailedReplaceKeepsTheOldRows) {
    // Workspace A takes the id first, which makes any insert of it for B fail.
    import_workspace_snapshot(conn(), "A", j(R"({"collections":[{"id":"taken"}]})"), {false, Queue::No});
    import_workspace_snapshot(conn(), "B", j(R"({"workspaceName":"B","collections":[{"id":"mine"}]})"),
                              {false, Queue::Yes});
    // The replace removes B's rows before it inserts, so by the time it fails they are already
    // deleted; they have to come back through a rollback.
    EXPECT_EQ(error_of([&] { replace_workspace_snapshot(conn(), "B", j(R"({"collections":[{"id":"taken"}]})")); }),
              "collections insert failed: row taken belongs to another workspace");
    EXPECT_EQ(load_workspace_snapshot(conn(), "B")["collections"], j(R"([{"id":"mine","requests":[]}])"));
    // The two entries, for the name and the collection, were queued by the import. The replace had
    // removed them as well, so the rollback must cover the queue.
    EXPECT_EQ(outbox_rows("B").size(), 2u);
    EXPECT_EQ(load_workspace_snapshot(conn(), "B")["workspaceName"], "B");
}

TEST_F(WorkspaceStore, PartialAndFullDeletes) {
    // Run before each kind of delete, so both start from the same content: rows, a queue, a pushed
    // record, an acknowledgement, a device preference and a migration marker.
    auto seed = [&] {
        import_workspace_snapshot(conn(), "w1", j(R"({"workspaceName":"W","collections":[{"id":"c"}],"selectedEnvironmentId":"e"})"),
                                  {false, Queue::Yes});
        // OR REPLACE is needed because the record d1 survives the partial delete and the second
        // seed would otherwise fail on its id.
        conn().prepare("INSERT OR REPLACE INTO extension_documents (id, workspace_id, extension_id, record_type, updated_at, server_seq) "
                       "VALUES ('d1', 'w1', 'docs', 'page', 1, 9)").run();
        record_git_ack(conn(), "w1", 1);
        write_migration_marker(conn(), "w1");
    };
    seed();
    // A partial delete clears the workspace's rows and its queue but keeps its records, marker,
    // preferences and sync state.
    delete_workspace_rows(conn(), "w1", DeleteScope::Partial);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM collections") + scalar("SELECT COUNT(*) FROM workspaces") +
                  scalar("SELECT COUNT(*) FROM outbox"),
              0);
    // The record stays, but its server_seq of 9 is cleared, so it no longer counts as known to the
    // server.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM extension_documents WHERE server_seq IS NULL"), 1);
    EXPECT_TRUE(is_workspace_migrated(conn(), "w1"));
    // The selected environment is stored as a device preference, not in the workspaces row, so it
    // outlives that row.
    EXPECT_EQ(read_device_pref(conn(), "w1", "selectedEnvironmentId"), "e");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_state"), 1);

    seed();
    delete_workspace_rows(conn(), "w1", DeleteScope::Everything);
    for (const char* table : {"collections", "workspaces", "outbox", "extension_documents", "sync_state",
                              "device_prefs", "workspace_migrations"}) {
        EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    }
}

// A list being written into the scope in slices learns of each removal.
TEST_F(WorkspaceStore, EveryRemovalOfAScopesRowsRaisesItsGeneration) {
    const std::pair<const char*, std::function<void()>> writers[] = {
        {"partial delete", [&] { delete_workspace_rows(conn(), "w1", DeleteScope::Partial); }},
        {"delete everything", [&] { delete_workspace_rows(conn(), "w1", DeleteScope::Everything); }},
        {"replace", [&] { replace_workspace_snapshot(conn(), "w1", j(R"({"collections":[]})")); }},
    };
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        // The marks are taken anew in each round, because the writer before has already changed
        // the generation of w1. The workspace holds no rows in this test, so the generation rises
        // even when nothing is actually removed.
        ScopeMark mark = ScopeMark::take("w1");
        // A second workspace shows that the change is per scope; otherwise a delete in w1 would
        // stop unrelated writes to w2.
        ScopeMark other = ScopeMark::take("w2");
        write();
        EXPECT_FALSE(mark.unchanged());
        EXPECT_TRUE(other.unchanged());
    }
}

TEST_F(WorkspaceStore, LoadSkipsRequestsOfMissingCollections) {
    // Requests can be stored before or without their collection, since the table does not check
    // that "gone" exists.
    std::vector<WorkspaceRow> reqs = {{"r1", j(R"({"id":"r1"})"), "gone"}};
    upsert_workspace_rows(conn(), RowTable::Requests, "w1", reqs, Queue::No);
    conn().prepare("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('bad', 'w1', 'not json', 1)").run();
    auto loaded = load_workspace_snapshot(conn(), "w1");
    // The collection whose data is not JSON loads as null instead of failing the snapshot, and no
    // collection matches the request, so it appears nowhere.
    EXPECT_EQ(to_compact(loaded["collections"]), "[null]");
    // Loading only leaves the request out; its row is still stored.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM requests"), 1);
}

TEST_F(WorkspaceStore, DevicePrefs) {
    EXPECT_EQ(read_device_pref(conn(), "w1", "k"), std::nullopt);
    // Writing no value removes the preference, and removing one that was never set is not an
    // error.
    write_device_pref(conn(), "w1", "k", std::nullopt);
    write_device_pref(conn(), "w1", "k", "a");
    write_device_pref(conn(), "w1", "k", "b");
    EXPECT_EQ(read_device_pref(conn(), "w1", "k"), "b");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM device_prefs"), 1);
    write_device_pref(conn(), "w1", "k", std::nullopt);
    EXPECT_EQ(read_device_pref(conn(), "w1", "k"), std::nullopt);
}

TEST_F(WorkspaceStore, RehomingToTheDeviceScope) {
    // Adds a record that looks already pushed, with server_seq 5, so the test can see whether that
    // number is cleared.
    auto add_doc = [&](const char* id, const char* scope, int version) {
        auto st = conn().prepare("INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, "
                                 "updated_at, version, server_seq) VALUES (?1, ?2, 'docs', 'page', 1, ?3, 5)");
        st.bind(1, std::string_view(id));
        st.bind(2, std::string_view(scope));
        st.bind(3, std::int64_t{version});
        st.run();
    };
    add_doc("d1", "personal:u1", 4);
    add_doc("d2", "team:t1", 2);
    // Two edits are still queued for d1; pushed later, they would bring the record back to the
    // account it has left.
    append_outbox_entry(conn(), "personal:u1", "extension_documents", "d1", "upsert", Json::object(), 2);
    append_outbox_entry(conn(), "personal:u1", "extension_documents", "d1", "upsert", Json::object(), 3);

    // Each pair is a record id and the version the cloud copy is known to have. d2 lives in
    // team:t1 and is not in the personal scope, which tests an id that cannot be moved.
    auto ids = rehome_records_to_device_scope(conn(), "u1", {{"d1", 4}, {"d2", 2}}, WithdrawFromCloud::Yes);
    EXPECT_EQ(ids, (std::vector<std::string>{"d1", "d2"}));
    // The queued edits for d1 are replaced by one delete based on the given version 4. d2 gets its
    // delete too, based on 2, and stands in the answer, although its row stays in team:t1.
    EXPECT_EQ(outbox_rows("personal:u1"), (std::vector<std::string>{"d1 delete null 4", "d2 delete null 2"}));
    // In the device scope the record starts over at version 1 without a server_seq, as if it had
    // never been pushed.
    EXPECT_EQ(text("SELECT workspace_id || ' ' || version || ' ' || ifnull(server_seq, '-') FROM extension_documents "
                   "WHERE id = 'd1'"),
              "device:u1 1 -");
    EXPECT_EQ(text("SELECT workspace_id FROM extension_documents WHERE id = 'd2'"), "team:t1");

    add_doc("d3", "personal:u1", 1);
    append_outbox_entry(conn(), "personal:u1", "extension_documents", "d3", "upsert", Json::object(), std::nullopt);
    // Without withdrawal the queued edit is dropped all the same, but no delete takes its place.
    rehome_records_to_device_scope(conn(), "u1", {{"d3", 1}}, WithdrawFromCloud::No);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE entity_id = 'd3'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE workspace_id LIKE 'device:%'"), 0);
}

TEST_F(WorkspaceStore, LegacyBodyBacksUpThenImportsThenVerifies) {
    const fs::path source = dir_ / "old";
    fs::create_directories(source / "sub");
    std::ofstream(source / "sub" / "f.json") << "{}";
    const fs::path backups = dir_ / "backups" / "pre-sync";

    int steps = 0;
    // The callbacks are the import and the verification. Each runs once, after the backup copy,
    // and the answer is the path of that copy.
    auto backup = migrate_import_body(source, backups, "w1", [&] { ++steps; }, [&] { ++steps; });
    EXPECT_EQ(steps, 2);
    EXPECT_EQ(backup.parent_path(), backups);
    EXPECT_EQ(backup.filename().string().rfind("w1-", 0), 0u);
    EXPECT_TRUE(fs::exists(backup / "sub" / "f.json"));

    // A file in place of the folder: nothing is imported, and the backup
    // folder the copy began is removed again.
    std::ofstream(dir_ / "plain.txt") << "x";
    std::string err = error_of([&] {
        // FAIL inside the lambda only returns from the lambda, but it still marks the test as
        // failed if the import step is reached.
        migrate_import_body(dir_ / "plain.txt", backups, "w2", [&] { FAIL() << "imported"; }, [] {});
    });
    EXPECT_EQ(err.rfind("backup copy failed (" + (dir_ / "plain.txt").string() + " -> " + (backups / "w2-").string(), 0), 0u)
        << err;
    EXPECT_NE(err.find("): Not a directory"), std::string::npos) << err;
    // Counts the backup folders whose name starts with the prefix; the comparison adds 1 or 0 for
    // each entry.
    auto backups_of = [&](std::string_view prefix) {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(backups)) n += entry.path().filename().string().rfind(prefix, 0) == 0;
        return n;
    };
    EXPECT_EQ(backups_of("w2-"), 0);

    // A source that holds the backups folder (here the account folder itself,
    // reached through a link) is refused before anything is copied.
    fs::create_symlink(dir_, dir_ / "account-link");
    err = error_of([&] {
        // The path goes through the link, down into old and up again, so its text does not begin
        // like that of the backups folder. Only after links and dots are resolved does it turn out
        // to contain it. Copying would then put the backup into itself.
        migrate_import_body(dir_ / "account-link" / "old" / "..", backups, "w4", [&] { FAIL() << "imported"; }, [] {});
    });
    EXPECT_EQ(err.rfind("backup copy failed (", 0), 0u) << err;
    EXPECT_NE(err.find("): the backup folder lies inside the folder being backed up"), std::string::npos) << err;
    EXPECT_EQ(backups_of("w4-"), 0);

    err = error_of([&] {
        // An empty source gets past the copy step, so the error comes from the import callback.
        // From there on the message names the backup that was kept, since the failure may have
        // happened halfway through the import.
        migrate_import_body("", backups, "w3", [] { throw Error("sync db unavailable"); }, [] {});
    });
    EXPECT_EQ(err.rfind("migrate failed (backup kept at " + (backups / "w3-").string(), 0), 0u) << err;
    EXPECT_NE(err.find("): sync db unavailable"), std::string::npos);
}

// The legacy import takes the database lock once per step; an account switch
// in between makes every later step refuse instead of writing into the other
// account's database.
TEST_F(WorkspaceStore, LegacyImportNeverFollowsAnAccountSwitch) {
    const std::string changed =
        "sync db target changed mid-operation (account switch raced a legacy-workspace migration) \u2014 aborting "
        "rather than risk writing into the wrong account's database";
    const Json snap = j(R"({"version":1,"workspaceName":"W","collections":[],"globalVariables":[],
        "workspaceVariables":[],"environments":[],"selectedEnvironmentId":"","schemas":{"folders":[],"items":[]}})");
    // The switch happens just before the named step, so the two rounds cover a database that has
    // not yet been written and one that already holds the import.
    for (std::string_view switch_before : {"import", "verify"}) {
        SCOPED_TRACE(std::string(switch_before));
        const fs::path root = dir_ / std::string(switch_before);
        fs::create_directories(root / "_local");
        // Each round starts signed out on its own _local database, so the second does not see rows
        // of the first.
        SyncDb db(SyncDbState{root / "_local" / "zolvet.db", std::nullopt, open_sync_connection(root / "_local" / "zolvet.db")});
        std::string err = error_of([&] {
            // The hook is called with the name of each step before that step runs. It is the only
            // place where the switch can be put between two uses of the lock without threads.
            migrate_legacy_workspace(db, "w1", snap, std::nullopt, [&](std::string_view step) {
                if (step == switch_before) switch_sync_db(db, std::string("u2"), root / "u2" / "zolvet.db");
            });
        });
        // The wording tells which step refused; both messages give the place of the backup, which
        // was made before the switch and lies beside the first database.
        const std::string prefix = switch_before == "import" ? "migrate failed (backup kept at " : "verify failed (backup kept at ";
        EXPECT_EQ(err.rfind(prefix + (root / "_local" / "backups" / "pre-sync" / "w1-").string(), 0), 0u) << err;
        EXPECT_NE(err.find("): " + changed), std::string::npos) << err;
        // Nothing reached the other account's database, and no marker anywhere.
        with_sync_conn(db, [&](Connection& conn) {
            EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM workspaces"), 0);
            EXPECT_FALSE(is_workspace_migrated(conn, "w1"));
        });
        // The first database is no longer the current one, so it is opened again directly to see
        // what the import left there.
        auto local = open_sync_connection(root / "_local" / "zolvet.db");
        EXPECT_FALSE(is_workspace_migrated(local, "w1"));
        // A switch before the import leaves the first database empty. A switch before the
        // verification finds the workspace already stored there, but still without a marker, so it
        // does not count as migrated.
        EXPECT_EQ(local.query_one<std::int64_t>("SELECT COUNT(*) FROM workspaces"), switch_before == "import" ? 0 : 1);
    }
}

TEST_F(WorkspaceStore, LegacyImportMarksOnlyAVerifiedWorkspace) {
    fs::create_directories(dir_ / "acct");
    SyncDb db(SyncDbState{dir_ / "acct" / "zolvet.db", std::string("acct"), open_sync_connection(dir_ / "acct" / "zolvet.db")});
    const Json snap = j(R"({"version":1,"workspaceName":"W","collections":[{"id":"c","requests":[]}],
        "globalVariables":[],"workspaceVariables":[],"environments":[],"selectedEnvironmentId":"",
        "schemas":{"folders":[],"items":[]}})");
    auto backup = migrate_legacy_workspace(db, "w1", snap, std::nullopt);
    // ASSERT, because the next lines read the path through the optional.
    ASSERT_TRUE(backup);
    EXPECT_TRUE(fs::is_directory(*backup));
    // Backups are placed next to the account's own database file.
    EXPECT_EQ(fs::path(*backup).parent_path(), dir_ / "acct" / "backups" / "pre-sync");
    // The marker set by the first call makes this one answer nothing and do no work; the empty
    // object passed here would otherwise be imported and fail to verify.
    EXPECT_EQ(migrate_legacy_workspace(db, "w1", Json::object(), std::nullopt), std::nullopt);
    // The workspace id becomes part of the backup folder's name, so an id with a path in it is
    // refused even though the snapshot itself is fine.
    EXPECT_EQ(error_of([&] { migrate_legacy_workspace(db, "../w2", snap, std::nullopt); }),
              R"(workspace id "../w2" cannot name a backup folder)");
}

}  // namespace
}  // namespace zolvet::sync
