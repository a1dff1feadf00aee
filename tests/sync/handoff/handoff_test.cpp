// The hand-off's pieces on real SQLCipher databases: the emptiness test,
// the offer's count, the ledger, the merge and its proof against tampered
// copies, and the file move with injected failures.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support/test_support.h"
#include "sync/db/boot.h"
#include "sync/db/paths.h"
#include "sync/handoff/accept.h"
#include "sync/handoff/first_handoff.h"
#include "sync/handoff/ledger.h"
#include "sync/handoff/merge.h"
#include "sync/handoff/merge_into.h"
#include "sync/handoff/offer.h"
#include "sync/handoff/snapshot.h"
#include "sync/handoff/verify.h"

namespace zolvet::handoff {
namespace {

namespace fs = std::filesystem;
using test::error_of;

// The rows refer to one another: c1 lies in w1, r1 lies in both and names c1 again inside its
// payload, so a merge has to re-key columns and JSON alike. d1 sits in personal:local and is
// counted as a personal document, apart from the three workspace rows.
constexpr std::string_view kLocalRows = R"SQL(
INSERT INTO workspaces (id, name, data, updated_at) VALUES ('w1', 'Home', '{"k": 1}', 5);
INSERT INTO collections (id, workspace_id, data, sort_key, updated_at) VALUES ('c1', 'w1', '{"a":1,"b":2}', 'a', 5);
INSERT INTO requests (id, workspace_id, collection_id, data, sort_key, updated_at)
  VALUES ('r1', 'w1', 'c1', '{"ref":"c1"}', 'b', 5);
INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, sort_key, updated_at)
  VALUES ('d1', 'personal:local', 'notes', 'page', NULL, '{}', 'a', 5);
)SQL";

// Holds an account database and a signed-out one, both open when a test starts. Tests fill them
// through these connections, call close_both, and then hand the paths to the merge code or reopen
// the files themselves.
class Dbs : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(account_path.parent_path());
        fs::create_directories(local_path.parent_path());
        account = sync::open_sync_connection(account_path);
        local = sync::open_sync_connection(local_path);
    }
    // Closes both before the merge code opens its own connections.
    void close_both() {
        account.close();
        local.close();
    }
    std::int64_t count(sync::Connection& conn, const std::string& sql) { return conn.query_one<std::int64_t>(sql); }

    // Declaration order matters: the paths below are built from dir, and the connections come last
    // so that they are destroyed before the directory object.
    test::TempDir dir{"zolvet-handoff"};
    fs::path account_path = dir.path() / "users" / "u1" / "zolvet.db";
    fs::path local_path = dir.path() / "users" / "_local" / "zolvet.db";
    sync::Connection account;
    sync::Connection local;
};

TEST_F(Dbs, AccountIsEmptyOnlyWithoutAnythingWorthKeeping) {
    struct Case {
        const char* sql;
        bool empty;
    };
    // Sync state, the declined-offer preference, the chat cache and staging tables do not count as
    // content. A vault row, a deleted request, a document of another workspace, a queued change or
    // an ordinary preference does, even when it belongs to some other account or workspace.
    const Case cases[] = {
        {"", true},
        {"INSERT INTO sync_state (workspace_id, target) VALUES ('personal:u1', 'cloud')", true},
        {"INSERT INTO device_prefs VALUES ('personal:u1', 'local_handoff_declined', '1')", true},
        {"INSERT INTO chat_message_cache (account_id, channel_id, uid, server_seq, data, cached_at) "
         "VALUES ('u1', 'c', 'm', 1, '{}', 1)", true},
        {"INSERT INTO vault_meta (workspace_id, vault_id, version, updated_at) VALUES ('vault:u1', 'v', 1, 1)", false},
        {"INSERT INTO vault_meta (workspace_id, vault_id, version, updated_at) VALUES ('vault:other', 'v', 1, 1)",
         false},
        {"INSERT INTO requests (id, workspace_id, collection_id, data, updated_at, deleted) "
         "VALUES ('r', 'w', 'c', '{}', 1, 1)", false},
        {"INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, updated_at) "
         "VALUES ('d', 'personal:u1', 'e', 'r', 1)", false},
        // Beyond the workspace tables: anything deleting the file would lose.
        {"INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, updated_at) "
         "VALUES ('d', 'team:t', 'e', 'r', 1)", false},
        {"INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, updated_at) "
         "VALUES ('d', 'personal:local', 'e', 'r', 1)", false},
        {"INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
         "VALUES ('team:t', 'x', 'y', 'upsert', '{}', 1)", false},
        {"INSERT INTO device_prefs VALUES ('w', 'theme', 'dark')", false},
        // What a cut cloud download left beside the live tables is a copy.
        {"CREATE TABLE bootstrap_stage_requests AS SELECT * FROM requests; "
         "INSERT INTO bootstrap_stage_requests (id, workspace_id, collection_id, data, updated_at, deleted) "
         "VALUES ('r', 'w', 'c', '{}', 1, 0)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // Each case runs in a transaction that is rolled back, so the cases cannot add up. SQLite
        // rolls back CREATE TABLE as well, which also removes the staging table of the last case.
        sync::Transaction tx(account);
        if (*c.sql) account.execute_batch(c.sql);
        EXPECT_EQ(account_db_is_empty(account, "u1"), c.empty);
        tx.rollback();
    }
    // An encrypted file is never replaced, whatever it holds.
    std::ofstream(sync::sidecar_path(account_path)) << "{}";
    // The rollbacks left the same database that the first case called empty, so the sidecar file
    // alone turns the answer to false.
    EXPECT_FALSE(account_db_is_empty(account, "u1"));
}

TEST_F(Dbs, CountSkipsSettledClaimedTombstonedAndSharedRows) {
    // Local ends up with ten rows: five workspaces, two collections, one request and two
    // documents. Five of them drop out, which leaves the expected 5.
    local.execute_batch(std::string(kLocalRows) + R"SQL(
      INSERT INTO workspaces (id, name, updated_at, deleted) VALUES ('gone', 'G', 1, 1);
      INSERT INTO workspaces (id, name, updated_at) VALUES ('w2', 'Two', 1), ('w3', 'Three', 1), ('w4', 'Four', 1);
      INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('c2', 'w2', '{}', 1);
      INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, updated_at)
        VALUES ('d2', 'w2', 'notes', 'page', '{}', 1);
      INSERT INTO device_prefs VALUES ('personal:u1', 'local_handoff_js_claimed:w2', 'W2');
      INSERT INTO device_prefs VALUES ('personal:u1', 'local_handoff_adopted:requests:r1', 'R');
    )SQL");
    // A live account row with the same id settles w3 although its name and time differ. A deleted
    // one does not settle w4, so w4 is still offered.
    account.execute_batch(R"SQL(
      INSERT INTO workspaces (id, name, updated_at) VALUES ('w3', 'other time', 99);
      INSERT INTO workspaces (id, name, updated_at, deleted) VALUES ('w4', 'tombstone', 1, 1);
    )SQL");
    // w1, c1, d1, w4 (only a tombstone in the account), d2 (a document of a
    // claimed workspace still counts); not: gone, w2, c2, r1, w3.
    EXPECT_EQ(count_handoff_candidates(local, account, "u1"), 5u);
    // SQLite keeps text that is not a number even in an integer column, so the bad time only shows
    // when it is read. The count must then fail instead of leaving the row out quietly; the
    // wording of the error is left open.
    local.execute("UPDATE workspaces SET updated_at = 'soon' WHERE id = 'w1'");
    EXPECT_NE(error_of([&] { count_handoff_candidates(local, account, "u1"); }), "<no error>");
}

TEST_F(Dbs, LedgerSplitsAtTheFirstColonAndTheSecondSourceWins) {
    // What follows the prefix is the table name, a colon and the old id. Ids may hold colons
    // themselves: requests:a:b::body splits into table requests and id a:b::body. A key without
    // that colon and a marker of another user are skipped.
    local.execute_batch(R"SQL(
      INSERT INTO device_prefs VALUES ('personal:u1', 'local_handoff_adopted:requests:a:b::body', 'X');
      INSERT INTO device_prefs VALUES ('personal:u1', 'local_handoff_adopted:requests:r', 'from-local');
      INSERT INTO device_prefs VALUES ('personal:u1', 'local_handoff_adopted:nocolon', 'skip');
      INSERT INTO device_prefs VALUES ('personal:u2', 'local_handoff_adopted:requests:other', 'skip');
    )SQL");
    account.execute("INSERT INTO device_prefs VALUES ('personal:u1', 'local_handoff_adopted:requests:r', 'from-acc')");
    // The argument order decides conflicts. Both sources map r, and the account, passed second,
    // replaces from-local with from-acc, while the entry found only in local stays.
    const auto ledger = load_handoff_ledger(LedgerSource{&local, ""}, LedgerSource{&account, ""}, "u1");
    // One table in the map shows that the key without a colon did not become a table of its own.
    ASSERT_EQ(ledger.adopted.size(), 1u);
    EXPECT_EQ(ledger.adopted.at("requests"), (IdMap{{"a:b::body", "X"}, {"r", "from-acc"}}));
    EXPECT_TRUE(is_settled(ledger, "requests", "a:b::body"));
    // Being settled goes by table and id together, so r under requests says nothing about a
    // collection with that id.
    EXPECT_FALSE(is_settled(ledger, "collections", "r"));
}

TEST_F(Dbs, MergeThenProofHoldsAndCatchesTamperedCopies) {
    local.execute_batch(kLocalRows);
    // This row was in the account before the merge. The snapshot has to remember it, so that the
    // proof can tell when it disappears.
    account.execute_batch("INSERT INTO workspaces (id, name, updated_at) VALUES ('mine', 'M', 1);");
    close_both();
    // The snapshot must be taken before the merge, because the proof compares the merged account
    // with what was there earlier. The second call gives an equal result, so taking one does not
    // disturb what it records.
    const auto snapshot = take_premerge_snapshot(account_path, local_path, "u1");
    EXPECT_EQ(take_premerge_snapshot(account_path, local_path, "u1"), snapshot);
    const auto outcome = merge_local_into_account(account_path, local_path, "u1");
    EXPECT_EQ(outcome.workspace_rows_merged, 3u);
    EXPECT_EQ(outcome.personal_docs_merged, 1u);
    // This is an assertion that ends the test: if the untouched merge already failed its proof,
    // the tampered cases below would show nothing.
    ASSERT_EQ(error_of([&] { verify_merge(account_path, local_path, snapshot, "u1"); }), "<no error>");
    // Looks up the id a row received, using the marker the merge wrote under its table and old id.
    auto new_id = [&](const char* key) {
        auto conn = sync::Connection::open(account_path);
        return conn.query_one<std::string>("SELECT value FROM device_prefs WHERE key = ?1",
                                           std::string("local_handoff_adopted:") + key);
    };
    // These variables hold the new ids. In the cases below, a quoted 'c1' or 'r1' inside the SQL
    // or the message is the old local id, while the C++ variable is the row's id in the account.
    const std::string c1 = new_id("collections:c1"), r1 = new_id("requests:r1"), d1 = new_id("extension_documents:d1");
    struct Case {
        std::string tamper;
        std::string expected;  // empty: the proof still holds
    };
    const std::string differs = "differs from local's copy by more than the re-key (column ";
    // The proof ignores version, server_seq and the order of JSON keys, but reports a lost key or
    // a changed sort_key or updated_at. Putting an old id back into a payload or reference column
    // also counts as a difference, since the re-key should have replaced it. A row that was there
    // before may become deleted, but it may not vanish. The marker case deletes from both files,
    // because the ledger reads markers from both. The rebuilt schema_items has untyped columns, as
    // a TEXT column would turn 7 into '7'. An id that is not UTF-8 is printed with a replacement
    // character.
    const Case cases[] = {
        {"UPDATE collections SET version = 7, server_seq = 3 WHERE id = '" + c1 + "'", ""},
        {"UPDATE collections SET data = '{\"b\":2, \"a\":1}' WHERE id = '" + c1 + "'", ""},
        {"UPDATE collections SET data = '{\"a\":1}' WHERE id = '" + c1 + "'",
         "verify_merge: adopted collections row c1 " + differs + "data)"},
        {"UPDATE collections SET sort_key = 'zz' WHERE id = '" + c1 + "'",
         "verify_merge: adopted collections row c1 " + differs + "sort_key)"},
        {"UPDATE collections SET updated_at = 6 WHERE id = '" + c1 + "'",
         "verify_merge: adopted collections row c1 " + differs + "updated_at)"},
        {"UPDATE requests SET data = '{\"ref\":\"c1\"}' WHERE id = '" + r1 + "'",
         "verify_merge: adopted requests row r1 " + differs + "data)"},
        {"UPDATE requests SET collection_id = 'c1' WHERE id = '" + r1 + "'",
         "verify_merge: adopted requests row r1 " + differs + "collection_id)"},
        {"UPDATE extension_documents SET workspace_id = 'personal:local' WHERE id = '" + d1 + "'",
         "verify_merge: adopted extension_documents row d1 " + differs + "workspace_id)"},
        {"DELETE FROM workspaces WHERE id = 'mine'",
         "verify_merge: pre-existing destination row mine in workspaces vanished during merge"},
        {"UPDATE workspaces SET deleted = 1 WHERE id = 'mine'", ""},
        {"DELETE FROM requests WHERE id = '" + r1 + "'",
         "verify_merge: adopted requests row r1 is missing from the destination under its new id " + r1 +
             ": Query returned no rows"},
        {"DELETE FROM device_prefs WHERE key = 'local_handoff_adopted:requests:r1'; "
         "DELETE FROM local_v.device_prefs WHERE key = 'local_handoff_adopted:requests:r1'",
         "verify_merge: local's requests row r1 was neither adopted by this merge nor already held \u2014 it would "
         "have been silently dropped"},
        {"DROP TABLE local_v.schema_items; CREATE TABLE local_v.schema_items (id, workspace_id, data, sort_key, "
         "updated_at, version, deleted, server_seq); INSERT INTO local_v.schema_items (id) VALUES (7)",
         "verify_merge: schema_items has a non-text id Integer(7)"},
        {"INSERT INTO local_v.schema_items (id, workspace_id, data, updated_at) VALUES (CAST(x'ff' AS TEXT), 'w', "
         "'{}', 1)",
         "verify_merge: local's schema_items row \xEF\xBF\xBD was neither adopted by this merge nor already held "
         "\u2014 it would have been silently dropped"},
    };
    // Every case tampers with a fresh copy of the merged pair.
    fs::copy_file(account_path, dir.path() / "acc.keep");
    fs::copy_file(local_path, dir.path() / "loc.keep");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tamper);
        fs::copy_file(dir.path() / "acc.keep", account_path, fs::copy_options::overwrite_existing);
        fs::copy_file(dir.path() / "loc.keep", local_path, fs::copy_options::overwrite_existing);
        {
            // The scope closes this connection before verify_merge opens the files. Attaching
            // local as local_v lets a single batch change both databases, which the marker case
            // needs.
            auto conn = sync::Connection::open(account_path);
            conn.execute("ATTACH DATABASE ?1 AS local_v", local_path.string());
            conn.execute_batch(c.tamper);
        }
        const std::string got = error_of([&] { verify_merge(account_path, local_path, snapshot, "u1"); });
        EXPECT_EQ(got, c.expected.empty() ? "<no error>" : c.expected);
    }
}

// The two payloads sit on either side of the queue limit: 249973 letters give a fields text of
// exactly 250000 bytes, and one letter more gives 250001. Both rows are merged, but only the first
// is queued.
TEST_F(Dbs, MergeCapsOutboxEntriesAndCopiesOnce) {
    // Fields text = {"set":<data>,"unset":[]}; data = {"p":"<n x>"}: n + 27 bytes.
    local.execute("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('at', 'w', ?1, 1), "
                  "('over', 'w', ?2, 1)",
                  R"({"p":")" + std::string(250000 - 27, 'x') + R"("})",
                  R"({"p":")" + std::string(250001 - 27, 'x') + R"("})");
    // The body row comes before its page on purpose. Its new id must still be the page's new id
    // plus ::body, so the pairing cannot depend on the order of rows. The vault row is not moved;
    // the merge reports that it stays behind.
    local.execute_batch(R"SQL(
      INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, updated_at)
        VALUES ('n::body', 'personal:local', 'notes', 'body', '{}', 1),
               ('n', 'personal:local', 'notes', 'page', '{}', 1);
      INSERT INTO vault_meta (workspace_id, vault_id, version, updated_at) VALUES ('vault:local', 'v', 1, 1);
    )SQL");
    close_both();
    const auto first = merge_local_into_account(account_path, local_path, "u1");
    EXPECT_EQ(first.workspace_rows_merged, 2u);
    EXPECT_EQ(first.personal_docs_merged, 2u);
    EXPECT_TRUE(first.vault_left_orphaned_in_local);
    auto conn = sync::Connection::open(account_path);
    EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM outbox WHERE entity_type = 'collections'"), 1);
    // The length shows that the queued entry is the one exactly at the limit, not the one a byte
    // over it.
    EXPECT_EQ(conn.query_one<std::int64_t>("SELECT length(fields) FROM outbox WHERE entity_type = 'collections'"),
              250000);
    const auto n = conn.query_one<std::string>(
        "SELECT value FROM device_prefs WHERE key = 'local_handoff_adopted:extension_documents:n'");
    EXPECT_EQ(conn.query_one<std::string>(
                  "SELECT value FROM device_prefs WHERE key = 'local_handoff_adopted:extension_documents:n::body'"),
              n + "::body");
    // One marker for each merged row: at, over, n and n::body. The vault row gets none.
    EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM device_prefs"), 4);
    conn.close();
    const auto second = merge_local_into_account(account_path, local_path, "u1");
    // The markers settle the four rows, so a second run merges nothing. Its report equals an empty
    // outcome apart from the vault flag, which is set again because that row is still in local.
    EXPECT_EQ(report_json(second), report_json(MergeOutcome{.vault_left_orphaned_in_local = true}));
}

TEST_F(Dbs, MergeQueuesNoRowTooDeepForAPull) {
    // Local rows never passed a queue's check; the one a pull cannot read
    // stays merged here and is not queued.
    auto nested = [](std::size_t levels) {
        std::string inner = "0";
        // The object around the value is one level itself, so the loop starts at 1 and adds one
        // array fewer than asked for. nested(3) gives {"x":[[0]]}: one object and two arrays.
        for (std::size_t i = 1; i < levels; ++i) inner = "[" + inner + "]";
        return R"({"x":)" + inner + "}";
    };
    local.execute("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('deepest', 'w', ?1, 1), "
                  "('deeper', 'w', ?2, 1)",
                  nested(124), nested(125));
    close_both();
    const auto outcome = merge_local_into_account(account_path, local_path, "u1");
    EXPECT_EQ(outcome.workspace_rows_merged, 2u);
    auto conn = sync::Connection::open(account_path);
    // Two merged rows and one queued entry place the limit between 124 levels, which still pass,
    // and 125, which do not.
    EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM outbox WHERE entity_type = 'collections'"), 1);
    EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM collections"), 2);
    conn.close();
}

TEST_F(Dbs, FailedTableLeavesNothingAndLocalMarkerFailureIsNotFatal) {
    // The rebuilt schema_folders lacks sort_key, so the merge fails with SQLite's own message when
    // it reads that column. The other tables hold good rows that could have been written by then.
    local.execute_batch(std::string(kLocalRows) + R"SQL(
      DROP TABLE schema_folders;
      CREATE TABLE schema_folders (id TEXT PRIMARY KEY, workspace_id TEXT, data TEXT, updated_at INTEGER,
                                   version INTEGER, deleted INTEGER, server_seq INTEGER);
      INSERT INTO schema_folders (id, workspace_id, data, updated_at) VALUES ('f', 'w1', '{}', 1);
    )SQL");
    close_both();
    const auto err = error_of([&] { merge_local_into_account(account_path, local_path, "u1"); });
    EXPECT_NE(err.find("no such column"), std::string::npos) << err;
    {
        auto conn = sync::Connection::open(account_path);
        // Rows, queue entries and markers must all be gone after the failure. A marker left
        // without its row would make the next run treat that row as settled and pass it over.
        for (const char* table : {"workspaces", "collections", "requests", "outbox", "device_prefs"}) {
            EXPECT_EQ(conn.query_one<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
        }
    }
    // The local file refuses markers: the merge still holds, and the
    // account's own markers settle every row for the next run.
    {
        // Rebuilding the table restores sort_key and drops row f, so three workspace rows remain
        // to be merged. The trigger aborts each insert into local's device_prefs, while the rest
        // of that file stays usable.
        auto conn = sync::Connection::open(local_path);
        conn.execute_batch(R"SQL(
          DROP TABLE schema_folders;
          CREATE TABLE schema_folders (id TEXT PRIMARY KEY, workspace_id TEXT, data TEXT, sort_key TEXT,
                                       updated_at INTEGER, version INTEGER, deleted INTEGER, server_seq INTEGER);
          CREATE TRIGGER no_markers BEFORE INSERT ON device_prefs BEGIN SELECT RAISE(ABORT, 'read only'); END;
        )SQL");
    }
    const auto merged = merge_local_into_account(account_path, local_path, "u1");
    EXPECT_EQ(merged.workspace_rows_merged, 3u);
    // Local holds no marker, so this run can learn only from the account's markers that the rows
    // were already merged. Without them it would bring the same rows in again.
    EXPECT_EQ(merge_local_into_account(account_path, local_path, "u1").workspace_rows_merged, 0u);
    auto conn = sync::Connection::open(local_path);
    // Confirms that the trigger really kept the markers out, which the check above relies on.
    EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM device_prefs"), 0);
}

TEST_F(Dbs, MergeIntoRewritesReferencesAndBuildsFields) {
    local.execute_batch(R"SQL(
      INSERT INTO variable_scopes (id, workspace_id, scope, data, updated_at) VALUES ('v1', 'w1', 'env', 'not json', 1);
      INSERT INTO requests (id, workspace_id, collection_id, data, updated_at) VALUES ('r1', 'w1', 'c1', '{}', 1),
        ('r2', 'elsewhere', 'cX', '{ "x" : ["c1"] }', 1);
      INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, sort_key,
                                       updated_at, version, server_seq)
        VALUES ('t', 'team:x', 'notes', 'page', 'c1', '{"o":1}', 's', 1, 5, 9);
    )SQL");
    close_both();
    auto conn = sync::Connection::open(account_path);
    // merge_into receives one connection and no path, so the source rows have to be reachable
    // through an attached database. The name local_src is part of that arrangement.
    conn.execute("ATTACH DATABASE ?1 AS local_src", local_path.string());
    sync::Transaction tx(conn);
    sync::RekeyPlan plan;
    // The ids get their replacements before a row is copied, so a reference can be rewritten
    // whichever table is merged first: r1 and the document both point to c1, whose own row is not
    // merged here. The ids elsewhere and cX are left out to show what happens to references
    // outside the plan.
    for (const char* id : {"w1", "c1", "v1", "r1", "r2", "t"}) {
        sync::planned_id(id, plan);
        plan.moving.insert(id);
    }
    const auto& ids = plan.ids;

    // A payload that does not parse is handled in two ways: the queued fields carry null for
    // variables, while the stored column keeps the original text.
    const auto scopes = merge_into(conn, "variable_scopes", {"v1"}, plan, "personal:u1");
    ASSERT_EQ(scopes.size(), 1u);
    EXPECT_EQ(to_compact(scopes[0].fields), R"({"variables":null,"scope":"env"})");
    EXPECT_EQ(scopes[0].workspace_id, ids.at("w1"));
    EXPECT_EQ(conn.query_one<std::string>("SELECT data FROM variable_scopes WHERE id = ?1", ids.at("v1")), "not json");

    // r1 refers to planned ids and gets the new ones. r2 keeps elsewhere and cX in its columns,
    // but the c1 inside its payload is replaced, and the payload is written back without its
    // spaces.
    const auto requests = merge_into(conn, "requests", {"r1", "r2"}, plan, "personal:u1");
    EXPECT_EQ(conn.query_one<std::string>("SELECT collection_id FROM requests WHERE id = ?1", ids.at("r1")),
              ids.at("c1"));
    // Outside the plan stays; a planned id inside the payload is rewritten.
    EXPECT_EQ(conn.query_one<std::string>("SELECT workspace_id || '|' || collection_id || '|' || data FROM requests "
                                          "WHERE id = ?1", ids.at("r2")),
              "elsewhere|cX|{\"x\":[\"" + ids.at("c1") + "\"]}");
    EXPECT_EQ(to_compact(requests[0].fields), "{}");

    // For a document, the queued fields join the payload with values from columns: parent_id
    // appears as parent_uid with the new id of c1. The stored payload stays free of these
    // additions.
    const auto docs = merge_into(conn, "extension_documents", {"t"}, plan, "personal:u1");
    EXPECT_EQ(docs[0].workspace_id, "team:x");
    EXPECT_EQ(to_compact(docs[0].fields), R"({"o":1,"extension_id":"notes","record_type":"page","parent_uid":")" +
                                              ids.at("c1") + R"(","sort_key":"s"})");
    // The copy starts its own sync history: version 5 becomes 1 and server_seq 9 becomes null,
    // because those numbers belonged to the old row.
    EXPECT_EQ(conn.query_one<std::string>("SELECT version || '|' || ifnull(server_seq, 'null') || '|' || data FROM "
                                          "extension_documents WHERE id = ?1", ids.at("t")),
              "1|null|{\"o\":1}");

    // The plan gives r1 the same new id a second time, so a repeated merge meets the primary key
    // and fails instead of making a duplicate.
    EXPECT_EQ(error_of([&] { merge_into(conn, "requests", {"r1"}, plan, "personal:u1"); }),
              "merge_into: requests insert failed: UNIQUE constraint failed: requests.id");
    // An id without a planned replacement is refused, so a row cannot slip in under its old id.
    EXPECT_EQ(error_of([&] { merge_into(conn, "requests", {"nope"}, plan, "personal:u1"); }),
              "merge_into: requests row nope was never planned");
    EXPECT_EQ(error_of([&] { merge_into(conn, "no_table", {}, plan, "personal:u1"); }),
              "merge_into: table no_table has no columns");
}

TEST_F(Dbs, TextThatIsNotUtf8FailsWithATextOrPassesTheProof) {
    // Bytes that are not UTF-8 in a payload the outbox does not carry are
    // copied as they are and pass the proof.
    local.execute("INSERT INTO workspaces (id, name, data, updated_at) VALUES ('w', 'W', CAST(x'7b22ff' AS TEXT), 1)");
    // The byte ff never occurs in valid UTF-8, so this row has an invalid id and an invalid
    // workspace reference. Both must survive the plan, the markers and the proof.
    local.execute("INSERT INTO collections (id, workspace_id, data, updated_at) "
                  "VALUES (CAST(x'63ff' AS TEXT), CAST(x'ff' AS TEXT), '[]', 1)");
    close_both();
    auto snapshot = take_premerge_snapshot(account_path, local_path, "u1");
    EXPECT_EQ(merge_local_into_account(account_path, local_path, "u1").workspace_rows_merged, 2u);
    EXPECT_EQ(error_of([&] { verify_merge(account_path, local_path, snapshot, "u1"); }), "<no error>");
    // A name the outbox would carry stops the merge with a text.
    {
        auto conn = sync::Connection::open(local_path);
        // The first merge settled the two earlier rows, so this one alone is new to the next
        // merge. Its name goes into the queued fields, which are JSON and cannot carry such bytes.
        conn.execute("INSERT INTO workspaces (id, name, updated_at) VALUES ('bad', CAST(x'ff' AS TEXT), 1)");
    }
    const auto err = error_of([&] { merge_local_into_account(account_path, local_path, "u1"); });
    // Finding the text at position 0 makes this a prefix check; the rest of the message is left
    // open.
    EXPECT_EQ(err.rfind("merge_into: workspaces row bad holds text that is not valid UTF-8: ", 0), 0u) << err;
}

// Covers the move of a database together with its -wal file. The two files have different sizes,
// 4096 and 3 bytes, so a test can recognise them at the destination and notice a short copy.
class Move : public ::testing::Test {
protected:
    // Must be repeatable, because one test calls it again for each case: existing folders are
    // accepted, and opening the files for writing truncates them and restores their contents.
    void SetUp() override {
        // The layout of a hand-off: the signed-out database moves into an
        // account's folder; a copy marker elsewhere would mean nothing.
        fs::create_directories(src.parent_path());
        fs::create_directories(dst.parent_path());
        std::ofstream(src) << std::string(4096, 'a');
        std::ofstream(src.string() + "-wal") << "wal";
    }
    // Renames fail as across file systems, so the copy path runs.
    MoveOps cross_device(std::function<void(const fs::path&, const fs::path&)> copy = nullptr) {
        MoveOps ops = default_move_ops();
        // The failure is reported through ec, not thrown. This particular code makes the move fall
        // back to copying; another one, such as permission_denied, ends it.
        ops.rename = [](const fs::path&, const fs::path&, std::error_code& ec) {
            ec = std::make_error_code(std::errc::cross_device_link);
        };
        if (copy) ops.copy = std::move(copy);
        return ops;
    }
    // Runs the move in a child process that ends dead (no unwinding, no
    // destructors) right before `step`; true when it stopped there.
    bool move_stopped_before(std::string_view step) {
        // fork duplicates unwritten stdio buffers. Flushing them first leaves the child nothing
        // old to write a second time.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        // The exit code tells the parent what happened: 42 for a stop at the chosen step, 1 for an
        // exception and 0 for a finished move. Leaving through _exit also keeps the child from
        // running on into the rest of the test program.
        if (pid == 0) {
            MoveOps ops = cross_device();
            ops.before_step = [step](std::string_view at) {
                if (at == step) ::_exit(42);
            };
            try {
                move_db_file_set(src, dst, ops);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The status is checked for a normal exit first, since an exit code means nothing for a
        // child killed by a signal. A finished move and a thrown error both give false.
        return WIFEXITED(status) && WEXITSTATUS(status) == 42;
    }
    test::TempDir dir{"zolvet-handoff-move"};
    fs::path src = dir.path() / "users" / "_local" / "zolvet.db";
    fs::path dst = dir.path() / "users" / "u1" / "zolvet.db";
    // Marks a copy that is under way. While it exists without the .copied marker, the destination
    // may be incomplete and the source still counts.
    fs::path sentinel = dst.string() + ".copying";
    // Marks a copy that passed the size check. From then on the destination holds the data, even
    // if the source has not been deleted yet.
    fs::path complete = dst.string() + ".copied";
};

TEST_F(Move, AStopAtAnyStepLeavesTheDataInExactlyOnePlaceAfterTheNextStart) {
    struct Case {
        std::string_view step;  // "" runs to the end
        bool moved;             // where the data is after the next start
    };
    // The switch lies between mark-complete and delete-source. A stop before mark-complete leaves
    // a full and checked copy without its marker, so it is discarded. A stop before delete-source
    // leaves both sets of files and the marker, so the next start keeps the destination and
    // removes the source.
    const Case cases[] = {
        {"sentinel", false},      {"copy", false},          {"size-check", false}, {"mark-complete", false},
        {"delete-source", true},  {"drop-marker", true},    {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step));
        // Clears what the previous case left at the destination; removing a missing file is not an
        // error. SetUp then writes the source again, as a completed move has deleted it.
        for (const fs::path& p : {dst, fs::path(dst.string() + "-wal"), sentinel, complete}) fs::remove(p);
        SetUp();
        // An empty step matches no step name, so the child runs to the end and the helper returns
        // false. Only the files carry over from the child; the parent's memory is untouched.
        EXPECT_EQ(move_stopped_before(c.step), !c.step.empty());
        sync::discard_stale_copy(dst);  // what the next start's open does first
        // After the next start, the holder must have both files at full size, while the other
        // place has neither and no marker remains.
        const fs::path& holder = c.moved ? dst : src;
        const fs::path& other = c.moved ? src : dst;
        EXPECT_EQ(fs::file_size(holder), 4096u);
        EXPECT_EQ(fs::file_size(holder.string() + "-wal"), 3u);
        EXPECT_FALSE(fs::exists(other));
        EXPECT_FALSE(fs::exists(other.string() + "-wal"));
        EXPECT_FALSE(fs::exists(sentinel));
        EXPECT_FALSE(fs::exists(complete));
    }
}

TEST_F(Move, CrossDeviceCopyChecksBeforeDeletingTheSource) {
    move_db_file_set(src, dst, cross_device());
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(fs::file_size(dst), 4096u);
    EXPECT_FALSE(fs::exists(sentinel));
    EXPECT_FALSE(fs::exists(src.string() + "-wal"));
    EXPECT_EQ(fs::file_size(dst.string() + "-wal"), 3u);
    // The copied database ends up readable and writable by its owner alone, mode 0600. The mask
    // removes bits outside the ordinary permissions before comparing.
    EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Move, FailedOrShortCopyKeepsSourceAndSentinel) {
    // The copy throws before it writes anything. The source must survive, and the sentinel stays
    // so that whatever lies at the destination is not taken for a complete database.
    const auto failing = cross_device([](const fs::path&, const fs::path&) { throw Error("disk full"); });
    EXPECT_EQ(error_of([&] { move_db_file_set(src, dst, failing); }),
              "cross-volume copy " + src.string() + " -> " + dst.string() + " failed: disk full");
    EXPECT_TRUE(fs::exists(src));
    EXPECT_TRUE(fs::exists(sentinel));
    // This copy reports success but writes 100 bytes, so only the size check can catch it. It also
    // starts with the sentinel of the failed attempt in place, which must not block a retry.
    const auto shortened = cross_device([](const fs::path&, const fs::path& to) {
        std::ofstream(to) << std::string(100, 'a');
    });
    EXPECT_EQ(error_of([&] { move_db_file_set(src, dst, shortened); }),
              "cross-volume copy size mismatch: source 4096 bytes, destination 100 bytes \u2014 leaving both files in "
              "place");
    EXPECT_EQ(fs::file_size(src), 4096u);
    EXPECT_TRUE(fs::exists(dst));
    EXPECT_TRUE(fs::exists(sentinel));
    // A rename refused for another reason must not lead to a copy: the error names the rename,
    // although the short destination and the sentinel from before are still there.
    MoveOps refusing = default_move_ops();
    refusing.rename = [](const fs::path&, const fs::path&, std::error_code& ec) {
        ec = std::make_error_code(std::errc::permission_denied);
    };
    EXPECT_EQ(error_of([&] { move_db_file_set(src, dst, refusing); }),
              "rename " + src.string() + " -> " + dst.string() + " failed: Permission denied");
}

// Without a user the flags do not matter, and a false third argument leaves nothing to do.
// Otherwise First needs the second argument true and the last one false; changing either gives
// Merge.
TEST(Decide, ChoosesByEmptinessAndHistory) {
    const std::optional<std::string> u = "u1";
    EXPECT_EQ(decide_handoff(std::nullopt, true, true, false), HandoffKind::NotSignedIn);
    EXPECT_EQ(decide_handoff(u, false, false, true), HandoffKind::NothingToDo);
    EXPECT_EQ(decide_handoff(u, true, true, false), HandoffKind::First);
    EXPECT_EQ(decide_handoff(u, true, true, true), HandoffKind::Merge);
    EXPECT_EQ(decide_handoff(u, false, true, false), HandoffKind::Merge);
}

}  // namespace
}  // namespace zolvet::handoff
