/*
 * Checks what a sign-out reports as existing on this device alone, and what it then keeps in the
 * account database. A seeded database is summarised and compared as JSON text; the purge tests
 * then fill a temporary table with the kept scope ids and clear each table except for the rows of
 * those scopes. A scope is kept when it is a device scope with records, tombstones included, or
 * when it has queued changes outside the vault; parked changes alone don't keep it. The temporary
 * table belongs to one connection, so filling it, using its predicates and dropping it must happen
 * on the same connection and in that order.
 */
#include "sync/account/signout.h"

#include <gtest/gtest.h>

#include <map>

#include "sync/db/boot.h"
#include "sync/db/paths.h"
#include "sync/db/switch.h"
#include "sync/db/sync_fixture.h"

namespace zolvet::sync {
namespace {
using namespace test;
namespace fs = std::filesystem;

// An account database of the signed-in user "u1", opened as the shared
// connection the way start-up and sign-in leave it.
struct Account {
    // Declared before db so that it is destroyed after it: members go in reverse order, and the
    // database handle is released before the folder object.
    TempDir dir;
    std::shared_ptr<SyncDb> db;
    fs::path path;
    Account() {
        db = boot_sync_db(dir.path()).db;
        path = account_db_path(dir.path(), std::string("u1"));
        // boot_sync_db is given no user, so this switch is what ties the connection to "u1". The
        // summary compares its user argument with that account.
        switch_sync_db(*db, std::string("u1"), path);
    }
    void run(std::string_view sql) {
        with_sync_conn(*db, [&](Connection& c) { c.execute_batch(sql); });
    }
};

// Device records (one of them only a tombstone scope), queued and parked
// changes of several kinds of scope, workspaces with odd names, and rows of
// a scope that holds nothing but parked changes.
constexpr std::string_view kSeed = R"SQL(
  INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, deleted, updated_at) VALUES
    ('b1', 'device:d1', 'x', 'board', 0, 1), ('b2', 'device:d1', 'x', 'board', 1, 1),
    ('o1', 'device:d1', 'x', 'note', 0, 1), ('doc1', 'device:D2', 'x', 'document', 0, 1),
    ('t1', 'device:d3', 'x', 'board', 1, 1), ('p1', 'personal:u1', 'x', 'board', 0, 1),
    ('w1', 'ws-b', 'x', 'document', 1, 1), ('g1', 'ws-gone', 'x', 'board', 0, 1);
  INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES
    ('personal:u1', 'extension_documents', 'p1', 'upsert', '{}', 1),
    ('personal:u1', 'extension_documents', 'p1', 'upsert', '{}', 2),
    ('team:t1', 'extension_documents', 'e', 'upsert', '{}', 1),
    ('ws-b', 'collections', 'c1', 'upsert', '{}', 1),
    ('Ws-upper', 'collections', 'c', 'upsert', '{}', 1),
    ('ws-blank', 'collections', 'c', 'upsert', '{}', 1),
    ('personal', 'collections', 'c', 'upsert', '{}', 1),
    ('vault:u1', 'vault_items', 'v1', 'upsert', '{}', 1);
  INSERT INTO outbox_parked VALUES
    (1, 'team:t1', 'extension_documents', 'e', 'upsert', '{}', NULL, 1, 1, 400, 'bad'),
    (2, 'ws-gone', 'collections', 'c9', 'upsert', '{}', NULL, 1, 1, 400, 'bad'),
    (3, 'ws-gone', 'collections', 'c9', 'delete', '{}', NULL, 1, 1, 400, 'bad'),
    (4, 'vault:u1', 'vault_items', 'v1', 'upsert', '{}', NULL, 1, 1, 400, 'bad'),
    (5, 'device:d3', 'extension_documents', 't1', 'delete', '{}', NULL, 1, 1, 400, 'bad');
  INSERT INTO workspaces (id, name, updated_at) VALUES
    ('ws-b', '  Beta  ', 1), ('ws-blank', ' ' || char(12288) || ' ', 1), ('ws-gone', 'Gone', 1);
  INSERT INTO collections (id, workspace_id, data, deleted, updated_at) VALUES
    ('c1', 'ws-b', '{}', 0, 1), ('c2', 'ws-b', '{}', 0, 1), ('c3', 'ws-b', '{}', 1, 1), ('c9', 'ws-gone', '{}', 0, 1);
  INSERT INTO requests (id, workspace_id, collection_id, data, updated_at) VALUES ('r1', 'ws-b', 'c1', '{}', 1);
  INSERT INTO environments (id, workspace_id, data, deleted, updated_at) VALUES ('e1', 'ws-b', '{}', 1, 1);
  INSERT INTO device_prefs VALUES ('device:d1', 'k', 'v'), ('ws-gone', 'k', 'v');
  INSERT INTO sync_state (workspace_id, target) VALUES ('ws-b', 'cloud'), ('ws-gone', 'cloud'), ('vault:u1', 'cloud');
  INSERT INTO chat_message_cache (account_id, channel_id, uid, server_seq, data, cached_at) VALUES ('u1', 'c', 'm', 1, '{}', 1);
)SQL";

// Worked out from the seed. Of eight queued changes the vault's doesn't count, leaving 7, which is
// also the sum over the listed scopes. Of five parked changes only the two of ws-gone count as
// refused: team:t1 and device:d3 are kept scopes, and the vault is left out. Deleted rows are not
// counted, so ws-b shows 2 collections, not 3, and no environments. The blank name, which includes
// the wide space U+3000, becomes null, while "  Beta  " keeps its blanks. A bare "personal" is a
// workspace; the personal kind needs the colon.
constexpr std::string_view kSeedReport =
    R"({"deviceBoards":1,"deviceDocuments":1,"deviceOther":1,"unsyncedChanges":7,"refusedChanges":2,"keptScopes":[)"
    R"({"scopeId":"Ws-upper","kind":"workspace","name":null,"collections":0,"requests":0,"environments":0,"records":0,"queuedChanges":1},)"
    R"({"scopeId":"personal","kind":"workspace","name":null,"collections":0,"requests":0,"environments":0,"records":0,"queuedChanges":1},)"
    R"({"scopeId":"personal:u1","kind":"personal","name":null,"collections":0,"requests":0,"environments":0,"records":1,"queuedChanges":2},)"
    R"({"scopeId":"team:t1","kind":"team","name":null,"collections":0,"requests":0,"environments":0,"records":0,"queuedChanges":1},)"
    R"({"scopeId":"ws-b","kind":"workspace","name":"  Beta  ","collections":2,"requests":1,"environments":0,"records":0,"queuedChanges":1},)"
    R"({"scopeId":"ws-blank","kind":"workspace","name":null,"collections":0,"requests":0,"environments":0,"records":0,"queuedChanges":1}],)"
    R"("databaseKeptWhole":false})";

// The zeros mean that nothing was counted, not that nothing is there; databaseKeptWhole is what
// tells the two apart.
const std::string kWhole =
    R"({"deviceBoards":0,"deviceDocuments":0,"deviceOther":0,"unsyncedChanges":0,"refusedChanges":0,"keptScopes":[],"databaseKeptWhole":true})";

// Goes through the JSON text, so the tests also fix the field names and their order.
std::string summary(Account& a, std::string_view user) {
    return signout_report_json(account_local_only_summary(*a.db, user)).dump();
}

// ---- the summary -------------------------------------------------------------------

TEST(SignoutSummary, SeededDatabase) {
    Account a;
    a.run(kSeed);
    EXPECT_EQ(summary(a, "u1"), kSeedReport);
}

TEST(SignoutSummary, AccountChecks) {
    Account a;
    EXPECT_EQ(error_of([&] { summary(a, ""); }), "account_local_only_summary requires an account id");
    // The id is compared exactly, with no trimming and no case folding.
    for (std::string_view user : {" ", "U1", "u1 ", "_local"}) {
        SCOPED_TRACE(user);
        EXPECT_EQ(error_of([&] { summary(a, user); }), "the open database belongs to another account");
    }

    // The signed-out database belongs to no account at all.
    Account signed_out;
    switch_sync_db(*signed_out.db, std::nullopt, account_db_path(signed_out.dir.path(), std::nullopt));
    EXPECT_EQ(error_of([&] { summary(signed_out, "u1"); }), "the open database belongs to another account");

    // An account whose id begins with a blank is still an account (one ending
    // with a blank is no account id: no sign-in takes it).
    Account blank;
    switch_sync_db(*blank.db, std::string(" u"), account_db_path(blank.dir.path(), std::string(" u")));
    EXPECT_EQ(error_of([&] { summary(blank, " u"); }), "<no error>");

    SyncDb none;
    // A handle that was never opened gives the bare message. One that was opened and then closed
    // gives the longer text seen in the sidecar test.
    EXPECT_EQ(error_of([&] { account_local_only_summary(none, "u1"); }), "sync db unavailable");
    // The refusals above left the first account's connection usable.
    EXPECT_EQ(error_of([&] { summary(a, "u1"); }), "<no error>");
}

TEST(SignoutSummary, EncryptedDatabaseIsAnsweredFromItsSidecar) {
    Account a;
    a.run(kSeed);
    // The database is still plain and full of seeded rows; the mere presence of the sidecar,
    // whatever it contains, switches the answer to "kept whole".
    touch(sidecar_path(a.path), "{}");
    EXPECT_EQ(summary(a, "u1"), kWhole);
    // Locked (no connection): nothing is read, so it still answers.
    close_sync_db(*a.db);
    EXPECT_EQ(summary(a, "u1"), kWhole);
    // Without the sidecar the closed connection matters again, which shows that the sidecar is
    // looked at before the connection.
    fs::remove(sidecar_path(a.path));
    EXPECT_EQ(error_of([&] { summary(a, "u1"); }), "sync db unavailable (failed to open or locked)");
}

TEST(SignoutSummary, DatabaseWithoutTheTablesCountsNothing) {
    Connection c = Connection::open_memory();
    // The unrelated table has a workspace_id column on purpose: it must not be counted. Missing
    // tables count as zero, and databaseKeptWhole stays false, unlike the encrypted case.
    c.execute_batch("CREATE TABLE unrelated (workspace_id TEXT)");
    EXPECT_EQ(signout_report_json(signout_report(c)).dump(),
              R"({"deviceBoards":0,"deviceDocuments":0,"deviceOther":0,"unsyncedChanges":0,"refusedChanges":0,"keptScopes":[],"databaseKeptWhole":false})");
}

TEST(SignoutSummary, ParkedChangesOfScopesWithoutOutboxAllCount) {
    Connection c = Connection::open_memory();
    c.execute_batch(
        "CREATE TABLE outbox_parked (workspace_id TEXT);"
        "INSERT INTO outbox_parked VALUES ('a'), ('a'), ('VAULT:x'), ('b');");
    SignoutReport r = signout_report(c);
    // Without an outbox table no scope is kept, so the two changes of "a" and the one of "b" all
    // count, and VAULT:x is left out.
    EXPECT_EQ(r.refused_changes, 3);  // vault scopes match case-insensitively, like every scope test
    EXPECT_TRUE(r.kept_scopes.empty());
}

TEST(SignoutSummary, ScopeTextThatIsNotUtf8IsRepaired) {
    Connection c = Connection::open_memory();
    // The casts store raw bytes as TEXT: 61 62 is "ab", while ff and fe can't occur in UTF-8. Each
    // bad byte becomes U+FFFD (ef bf bd) in the report, and the scope must still find its
    // workspace row to get a name.
    c.execute_batch(
        "CREATE TABLE outbox (workspace_id TEXT); INSERT INTO outbox VALUES (CAST(x'6162FF' AS TEXT));"
        "CREATE TABLE workspaces (id TEXT, name TEXT); INSERT INTO workspaces VALUES (CAST(x'6162FF' AS TEXT), CAST(x'FE' AS TEXT));");
    Json report = signout_report_json(signout_report(c));
    EXPECT_EQ(report["keptScopes"][0]["scopeId"], "ab\xEF\xBF\xBD");
    EXPECT_EQ(report["keptScopes"][0]["name"], "\xEF\xBF\xBD");
    EXPECT_NO_THROW(report.dump());
}

TEST(SignoutSummary, FailingQueryEndsTheReport) {
    Account a;
    // The table exists but lacks record_type. A missing table counts as zero, whereas a table of
    // the wrong shape is an error, so a sign-out can't mistake it for "nothing to lose".
    a.run(
        "DROP TABLE extension_documents;"
        "CREATE TABLE extension_documents (workspace_id TEXT, deleted INTEGER);");
    EXPECT_EQ(error_of([&] { summary(a, "u1"); }), "no such column: record_type");
}

// ---- queries -----------------------------------------------------------------------

TEST(SignoutQueries, TableExistsMatchesTablesOnly) {
    Account a;
    with_sync_conn(*a.db, [](Connection& c) {
        c.execute_batch("CREATE VIEW outbox_view AS SELECT * FROM outbox; CREATE TEMP TABLE temp_only (x);");
        EXPECT_TRUE(table_exists(c, "outbox"));
        // One of each kind that must not match: an absent name, an index, a view, and a table of
        // the temp schema, which SQLite lists apart from the main one.
        for (std::string_view name : {"no_such", "idx_outbox_ws", "outbox_view", "temp_only"}) {
            SCOPED_TRACE(name);
            EXPECT_FALSE(table_exists(c, name));
        }
    });
}

TEST(SignoutQueries, TableHasColumnIsExactAndTakesAnyName) {
    Connection c = Connection::open_memory();
    // The doubled quote stands for one quote inside the identifier, so the table is really called
    // odd) name; --" and would break any statement it was pasted into unquoted.
    c.execute_batch(R"(CREATE TABLE "odd) name; --""" (Workspace_Id TEXT, id TEXT))");
    EXPECT_TRUE(table_has_column(c, "odd) name; --\"", "Workspace_Id"));
    // SQLite itself would accept this column name in any case; the helper compares it exactly.
    EXPECT_FALSE(table_has_column(c, "odd) name; --\"", "workspace_id"));
    EXPECT_FALSE(table_has_column(c, "missing", "id"));
}

TEST(SignoutQueries, QueryCountRefusesWhatIsNotACount) {
    Connection c = Connection::open_memory();
    // The column has no declared type, so SQLite keeps each value as it was given: NULL, a real
    // and a text.
    c.execute_batch("CREATE TABLE t (v); INSERT INTO t VALUES (NULL), (1.5), ('x');");
    EXPECT_EQ(query_count(c, "SELECT COUNT(*) FROM t"), 3);
    struct Case {
        std::string_view sql;
        std::string_view error;
    };
    // A plain COUNT(*) returns a row even when nothing matches. The first case needs GROUP BY with
    // a false condition, which leaves no groups and thus no row. The last two cases fail when the
    // statement is prepared or bound, before a value is read.
    constexpr Case kCases[] = {
        {"SELECT COUNT(*) FROM t WHERE 0 GROUP BY v", "Query returned no rows"},
        {"SELECT v FROM t WHERE v IS NULL", "Invalid column type Null at index: 0, name: v"},
        {"SELECT v FROM t WHERE v = 1.5", "Invalid column type Real at index: 0, name: v"},
        {"SELECT v FROM t WHERE v = 'x'", "Invalid column type Text at index: 0, name: v"},
        {"SELECT COUNT(*) FROM t WHERE v = ?1", "wrong number of parameters: the statement has 1, 0 given"},
        {"SELECT COUNT(*) FROM missing", "no such table: missing"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.sql);
        EXPECT_EQ(error_of([&] { query_count(c, k.sql); }), k.error);
    }
}

// ---- kept scopes and the keep-set ----------------------------------------------------

TEST(SignoutKeptScopes, DeviceRecordsAndQueuedChangesInByteOrder) {
    Account a;
    a.run(kSeed);
    auto kept = with_sync_conn(*a.db, [](Connection& c) { return signout_kept_scopes(c); });
    // This list includes the device scopes, which the report leaves out of keptScopes and shows as
    // counts. device:d3 is here for a tombstone alone; vault:u1 is missing despite its queued
    // change, and ws-gone because it has just parked ones. Capitals sort first, so "device:D2"
    // precedes "device:d1".
    EXPECT_EQ(kept, (std::vector<std::string>{"Ws-upper", "device:D2", "device:d1", "device:d3", "personal",
                                              "personal:u1", "team:t1", "ws-b", "ws-blank"}));
}

TEST(SignoutKeepSet, PredicatesByTable) {
    Connection c = Connection::open_memory();
    // workspaces also gets a workspace_id column here, so that the two possible predicates can be
    // told apart. WorkSpaces2 has an id but no workspace_id and gets no predicate at all.
    c.execute_batch(
        "CREATE TABLE workspaces (id TEXT, workspace_id TEXT);"
        "CREATE TABLE WorkSpaces2 (id TEXT);"
        "CREATE TABLE collections (id TEXT, workspace_id TEXT);"
        "CREATE TABLE mail_messages (id INTEGER);");
    struct Case {
        std::string_view table;
        std::optional<std::string> predicate;
    };
    // The predicates select the rows to delete, hence NOT IN: a row whose scope is in the keep-set
    // doesn't match and stays.
    const std::string by_id = "id NOT IN (SELECT ws FROM temp.signout_keep)";
    const std::string by_scope = "workspace_id NOT IN (SELECT ws FROM temp.signout_keep)";
    const Case cases[] = {
        {"workspaces", by_id},
        {"WORKSPACES", by_scope},  // only the exact name goes by id
        {"WorkSpaces2", std::nullopt},
        {"collections", by_scope},
        {"mail_messages", std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.table);
        EXPECT_EQ(signout_keep_predicate(c, k.table), k.predicate);
    }
}

std::vector<std::string> keep_rows(Connection& c) {
    std::vector<std::string> out;
    // Fails when the table is absent, so it may be called only between fill and drop. The default
    // collation sorts by bytes, which matches the expected lists.
    Statement st = c.prepare("SELECT ws FROM temp.signout_keep ORDER BY ws");
    while (st.step()) out.push_back(st.column_text(0));
    return out;
}

bool keep_table_present(Connection& c) {
    // Temporary tables are listed in the temp schema's own sqlite_master. Counting there works
    // whether or not the keep-set exists.
    return c.query_one<std::int64_t>("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'signout_keep'") > 0;
}

TEST(SignoutKeepSet, RefillReplacesAndDropIsSilent) {
    Connection c = Connection::open_memory();
    drop_signout_keep_set(c);  // nothing to drop
    c.execute_batch("CREATE TABLE outbox (workspace_id TEXT); INSERT INTO outbox VALUES ('a'), ('b');");
    fill_signout_keep_set(c);
    EXPECT_EQ(keep_rows(c), (std::vector<std::string>{"a", "b"}));
    // The queue now holds b and c. If the second fill added to the old table instead of replacing
    // it, "a" would still be in the list.
    c.execute_batch("DELETE FROM outbox WHERE workspace_id = 'a'; INSERT INTO outbox VALUES ('c');");
    fill_signout_keep_set(c);
    EXPECT_EQ(keep_rows(c), (std::vector<std::string>{"b", "c"}));
    drop_signout_keep_set(c);
    EXPECT_FALSE(keep_table_present(c));
}

TEST(SignoutKeepSet, FailuresCarryTheirPrefix) {
    Connection c = Connection::open_memory();
    // The first fill fails while reading this table, but by then it has created the keep-set: the
    // DROP TABLE temp.signout_keep below has no IF EXISTS and relies on that.
    c.execute_batch("CREATE TABLE outbox (other TEXT)");
    // Listing the kept scopes fails: its text comes unchanged.
    EXPECT_EQ(error_of([&] { fill_signout_keep_set(c); }), "no such column: workspace_id");
    // A leftover of another kind under the keep-set's name fails the fill.
    c.execute_batch(
        "DROP TABLE outbox; CREATE TABLE outbox (workspace_id TEXT); DROP TABLE temp.signout_keep;"
        "CREATE TEMP VIEW signout_keep AS SELECT 1 AS ws;");
    // The text after the prefix is SQLite's answer to DROP TABLE aimed at a view, so a fill begins
    // by dropping whatever has the name.
    EXPECT_EQ(error_of([&] { fill_signout_keep_set(c); }),
              "sign-out keep-set failed: use DROP VIEW to delete view signout_keep");
}

// Wraps the real keep-set to look at its table on the purge's own
// connection: what fill() stored, and that drop() removed it.
struct Observed : SignoutKeepSet {
    std::unique_ptr<SignoutKeepSet> real = make_signout_keep_set();
    std::vector<std::string> filled;
    // Starts as true so that the test fails if the purge never calls drop().
    bool present_after_drop = true;
    void fill(Connection& c) override {
        real->fill(c);
        // Read right after the real fill and on the same connection, since no other connection can
        // see the temporary table.
        filled = keep_rows(c);
    }
    std::optional<std::string> predicate(Connection& c, std::string_view table) override {
        return real->predicate(c, table);
    }
    void drop(Connection& c) noexcept override {
        real->drop(c);
        present_after_drop = keep_table_present(c);
    }
};

std::vector<std::string> column_of(const fs::path& db, const std::string& sql) {
    // Opens its own connection, so it sees what was committed to the file and not the state of the
    // account's shared connection. Numbers come back as text, which is why the expected rows are
    // strings such as "1".
    Connection c = Connection::open(db);
    std::vector<std::string> out;
    Statement st = c.prepare(sql);
    while (st.step()) out.push_back(st.column_text(0));
    return out;
}

using Rows = std::vector<std::string>;

TEST(SignoutKeepSet, PurgeKeepsExactlyTheKeptScopes) {
    Account a;
    a.run(kSeed);
    Observed keep;
    // The purge gets a path and opens the database itself. The keep-set is lent by pointer and
    // read again afterwards, so it must outlive the call.
    purge_account_tables(a.path, &keep);
    EXPECT_EQ(keep.filled, (Rows{"Ws-upper", "device:D2", "device:d1", "device:d3", "personal", "personal:u1",
                                 "team:t1", "ws-b", "ws-blank"}));
    EXPECT_FALSE(keep.present_after_drop);

    struct Case {
        std::string sql;
        Rows rows;
    };
    // The seed's ws-gone rows are the ones that should disappear. The vault's queued change and
    // sync state stay although vault:u1 is not in the keep-set, so something other than the
    // predicates spares them. chat_message_cache has no workspace_id and is emptied whole.
    const Case cases[] = {
        // Tombstones of a kept device scope and the kept workspace's deleted record stay.
        {"SELECT id FROM extension_documents ORDER BY id", {"b1", "b2", "doc1", "o1", "p1", "t1", "w1"}},
        {"SELECT workspace_id FROM outbox ORDER BY seq",
         {"personal:u1", "personal:u1", "team:t1", "ws-b", "Ws-upper", "ws-blank", "personal", "vault:u1"}},
        // Parked changes of a scope without queued ones go, a vault scope's too.
        {"SELECT seq FROM outbox_parked ORDER BY seq", {"1", "5"}},
        {"SELECT id FROM workspaces ORDER BY id", {"ws-b", "ws-blank"}},
        {"SELECT id FROM collections ORDER BY id", {"c1", "c2", "c3"}},
        {"SELECT workspace_id FROM device_prefs", {"device:d1"}},
        {"SELECT workspace_id FROM sync_state ORDER BY workspace_id", {"vault:u1", "ws-b"}},
        {"SELECT COUNT(*) FROM chat_message_cache", {"0"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sql);
        EXPECT_EQ(column_of(a.path, k.sql), k.rows);
    }
    // The summary afterwards still shows every kept scope, and no refused change.
    std::string after = summary(a, "u1");
    // The two parked changes of ws-gone were the refused ones, and they are deleted; 1 and 5
    // remain but belong to kept scopes, which don't count.
    EXPECT_NE(after.find(R"("refusedChanges":0,)"), std::string::npos);
    EXPECT_NE(after.find(R"("scopeId":"ws-b")"), std::string::npos);
}

TEST(SignoutKeepSet, NothingToKeepPurgesEverything) {
    Account a;
    a.run(kSeed);
    // These two tables are the sources of kept scopes. Without them the keep-set is empty, and NOT
    // IN over an empty set is true for each row, so the predicates delete everything they are
    // applied to.
    a.run("DROP TABLE outbox; DROP TABLE extension_documents;");
    auto keep = make_signout_keep_set();
    purge_account_tables(a.path, keep.get());
    for (std::string table : {"workspaces", "collections", "outbox_parked", "device_prefs"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(column_of(a.path, "SELECT COUNT(*) FROM " + table), Rows{"0"});
    }
    // The vault's sync state survives even an empty keep-set, while its parked change, checked in
    // the loop above, does not.
    EXPECT_EQ(column_of(a.path, "SELECT workspace_id FROM sync_state"), Rows{"vault:u1"});
}

TEST(SignoutKeepSet, CopiesACutBootstrapLeftGoWhole) {
    // A bootstrap into a kept workspace, cut mid-staging (the sign-out
    // itself, an exit), left the cloud's copy of that workspace in copies
    // of the tables; the live rows never changed. Nothing of it stays.
    Account a;
    a.run(kSeed);
    // The staged request carries ws-b, a kept scope, so the ordinary scope predicate would spare
    // it along with its secret. Copies must therefore be removed before or apart from that rule.
    a.run("CREATE TABLE bootstrap_stage_requests (id TEXT PRIMARY KEY, workspace_id TEXT, data TEXT);"
          "INSERT INTO bootstrap_stage_requests VALUES ('r', 'ws-b', '{\"auth\":\"cloud secret\"}');"
          "CREATE TABLE bootstrap_stage_workspaces (id TEXT PRIMARY KEY, name TEXT);"
          "INSERT INTO bootstrap_stage_workspaces VALUES ('ws-b', 'Beta');");
    auto keep = make_signout_keep_set();
    purge_account_tables(a.path, keep.get());
    // Looks for the tables themselves, because emptied copies would not be enough here.
    EXPECT_EQ(column_of(a.path, "SELECT name FROM sqlite_master WHERE name LIKE 'bootstrap%'"), Rows{});
    // The live collections of ws-b, the deleted c3 among them, are untouched by the removal of the
    // copies.
    EXPECT_EQ(column_of(a.path, "SELECT id FROM collections ORDER BY id"), (Rows{"c1", "c2", "c3"}));
}

}  // namespace
}  // namespace zolvet::sync
