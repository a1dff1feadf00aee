/*
 * Runs migrations on in-memory databases and compares the schema, the converted rows and the error
 * texts. run_migrations records applied versions in schema_migrations and runs the listed ones
 * that are not recorded there, so tests build older or gapped databases by passing a shorter list
 * or editing that table. The helpers read SQLite's own catalog, so the expectations describe what
 * the database holds and not what the migration text says.
 */
#include "sync/db/schema.h"

#include <gtest/gtest.h>

#include <set>
#include "support/test_support.h"

namespace zolvet::sync {
namespace {

using zolvet::test::error_of;

// Leaves out the indexes SQLite makes itself for UNIQUE and PRIMARY KEY constraints. Other
// internal names stay, which is why sqlite_sequence, the AUTOINCREMENT table, appears among the
// expected tables.
std::set<std::string> names(Connection& db, std::string_view type) {
    std::set<std::string> out;
    Statement st = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_autoindex%'");
    st.bind(1, type);
    while (st.step()) out.insert(st.column_text(0));
    return out;
}

std::vector<std::string> columns(Connection& db, std::string_view table) {
    std::vector<std::string> out;
    Statement st = db.prepare("SELECT name FROM pragma_table_info(?1)");
    st.bind(1, table);
    while (st.step()) out.push_back(st.column_text(0));
    return out;
}

std::vector<std::int64_t> recorded(Connection& db) {
    std::vector<std::int64_t> out;
    Statement st = db.prepare("SELECT version FROM schema_migrations ORDER BY version");
    while (st.step()) out.push_back(st.column_int64(0));
    return out;
}

std::int64_t count(Connection& db, const std::string& sql) { return db.query_one<std::int64_t>(sql); }

TEST(Migrations, FreshDatabaseGetsTheWholeShape) {
    Connection db = Connection::open_memory();
    run_migrations(db);
    // A new migration has to be added to this list and to the one in the conversion test, along
    // with any tables or indexes it makes below.
    EXPECT_EQ(recorded(db), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(names(db, "table"),
              (std::set<std::string>{"schema_migrations", "workspaces", "collections", "requests", "environments",
                                     "variable_scopes", "schema_folders", "schema_items", "outbox", "sync_state",
                                     "device_prefs", "workspace_migrations", "extension_documents", "vault_items",
                                     "vault_device", "vault_incoming", "vault_meta", "chat_message_cache",
                                     "outbox_parked", "mail_messages", "sqlite_sequence"}));
    EXPECT_EQ(names(db, "index"),
              (std::set<std::string>{"idx_collections_ws", "idx_requests_ws", "idx_requests_col",
                                     "idx_environments_ws", "idx_schema_folders_ws", "idx_schema_items_ws",
                                     "idx_outbox_ws", "idx_outbox_entity", "idx_ext_docs_ws", "idx_ext_docs_scope", "idx_ext_docs_parent",
                                     "idx_vault_items_scope", "idx_vault_items_type", "idx_vault_incoming_item",
                                     "idx_chat_cache_seq", "idx_chat_cache_expiry", "idx_outbox_parked_ws",
                                     "idx_mail_messages_received"}));
    // The vector comparison fixes the order of the columns as well as their names.
    EXPECT_EQ(columns(db, "vault_items"),
              (std::vector<std::string>{"id", "workspace_id", "vault_id", "item_type", "name", "idx", "favorite",
                                        "sync_mode", "created_at", "nonce", "data", "updated_at", "version", "deleted",
                                        "server_seq"}));
    EXPECT_EQ(columns(db, "requests"),
              (std::vector<std::string>{"id", "workspace_id", "collection_id", "data", "sort_key", "updated_at",
                                        "version", "deleted", "server_seq"}));
    // Descending index on mail.
    EXPECT_EQ(db.query_one<std::int64_t>("SELECT desc FROM pragma_index_xinfo('idx_mail_messages_received') WHERE cid = 1"), 1);
}

TEST(Migrations, SecondRunWritesNothing) {
    Connection db = Connection::open_memory();
    run_migrations(db);
    // total_changes() counts rows inserted, updated or deleted since the connection was opened, so
    // even a version recorded a second time would raise it.
    auto before = db.query_one<std::int64_t>("SELECT total_changes()");
    run_migrations(db);
    EXPECT_EQ(db.query_one<std::int64_t>("SELECT total_changes()"), before);
}

TEST(Migrations, ConstraintsRefuseBadRows) {
    Connection db = Connection::open_memory();
    run_migrations(db);
    const char* bad[] = {
        "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES ('w','t','e','put','{}',1)",
        "INSERT INTO sync_state (workspace_id, target) VALUES ('w', 'drive')",
        "INSERT INTO vault_incoming (item_id, source, updated_at, received_at) VALUES ('i', 'push', 1, 1)",
        "INSERT INTO chat_message_cache (account_id, channel_id, uid, data, cached_at) VALUES ('a','c','u','{}',1)",
        "INSERT INTO requests (id, workspace_id, data, updated_at) VALUES ('r','w','{}',1)",
    };
    for (const char* sql : bad) {
        SCOPED_TRACE(sql);
        try {
            db.execute(sql);
            ADD_FAILURE() << "accepted";
        } catch (const SqliteError& e) {
            // Checking the kind of error keeps a misspelt table or column in the list above from
            // passing as a refusal.
            EXPECT_TRUE(e.is_constraint()) << e.text();
        }
    }
    // The first global scope of a workspace is accepted. The second has a different id but the
    // same workspace and scope, so it is the pair that must be unique.
    db.execute("INSERT INTO variable_scopes (id, workspace_id, scope, updated_at) VALUES ('vs-global-w', 'w', 'global', 1)");
    EXPECT_EQ(error_of([&] {
                  db.execute("INSERT INTO variable_scopes (id, workspace_id, scope, updated_at) VALUES ('x', 'w', 'global', 1)");
              }),
              "UNIQUE constraint failed: variable_scopes.workspace_id, variable_scopes.scope");
}

TEST(Migrations, OlderDatabaseIsConvertedStepByStep) {
    Connection db = Connection::open_memory();
    auto all = account_migrations();
    // The first five entries bring the database to version 5, and the rows added next are what the
    // later versions have to convert.
    run_migrations(db, all.subspan(0, 5), [] { return std::int64_t{5}; });
    EXPECT_EQ(recorded(db), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // The rows pair values that must change with near misses that must not. In vault_meta, vault:a
    // has 'off' and 0 and becomes 'on' and 1 with its server_seq cleared, while vault:b already
    // has the new values and vault:c has 'OFF' and 2, so both keep their server_seq of 11 and 12.
    db.execute_batch(R"SQL(
        INSERT INTO vault_items (id, workspace_id, vault_id, data, updated_at) VALUES ('old', 'vault:u1', 'v', 'blob', 1);
        INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES
          ('ws1', 'collections', 'c1', 'upsert', '{}', 1),
          ('vault:u1', 'vault_items', 'old', 'upsert', '{}', 1),
          ('VAULT:u2', 'vault_items', 'x', 'delete', 'null', 1),
          ('vaults:u3', 'vault_items', 'y', 'delete', 'null', 1),
          ('ws2', 'collections', 'c2', 'upsert', '{}', 1);
        INSERT INTO sync_state (workspace_id, target) VALUES ('vault:u1', 'cloud'), ('ws1', 'cloud');
        INSERT INTO vault_device (key, value) VALUES ('migrated_from', 'a'), ('migrated_at', 'b'), ('scope_id', 'c'),
          ('enrolled_at', 'd'), ('last_reconcile_at', 'e');
        INSERT INTO vault_meta (workspace_id, vault_id, version, sync_default, passkeys_enabled, updated_at, server_seq)
          VALUES ('vault:a', 'v', 1, 'off', 0, 1, 10), ('vault:b', 'v', 1, 'on', 1, 1, 11),
                 ('vault:c', 'v', 1, 'OFF', 2, 1, 12);
    )SQL");
    // Forgetting version 3 makes the next run apply it again, this time to the extension documents
    // inserted below.
    db.execute("DELETE FROM schema_migrations WHERE version = 3");
    // The sort keys are empty, a single space and "k"; the space checks that the conversion does
    // not trim before comparing.
    db.execute("INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, sort_key, updated_at) "
               "VALUES ('e1','w','x','t','',1), ('e2','w','x','t',' ',1), ('e3','w','x','t','k',1)");
    // Stored without a sort_key, which must still read as an empty string at the end, unlike the
    // empty key of an extension document.
    db.execute("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('c', 'w', '{}', 1)");

    run_migrations(db);
    EXPECT_EQ(recorded(db), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM vault_items"), 0);
    // 15 is the number of columns a fresh database has in this table.
    EXPECT_EQ(columns(db, "vault_items").size(), 15u);
    // Only non-vault outbox rows survive, with their seq values.
    std::vector<std::pair<std::int64_t, std::string>> outbox;
    // The five rows got seq 1 to 5 in insertion order. Rows 2 and 3 go, so the "vault:" prefix is
    // matched without regard to case; row 4 stays because "vaults:" has another letter before the
    // colon.
    Statement st = db.prepare("SELECT seq, workspace_id FROM outbox ORDER BY seq");
    while (st.step()) outbox.emplace_back(st.column_int64(0), st.column_text(1));
    EXPECT_EQ(outbox, (std::vector<std::pair<std::int64_t, std::string>>{{1, "ws1"}, {4, "vaults:u3"}, {5, "ws2"}}));
    // The row of 'vault:u1' is gone and the one of 'ws1' is left.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sync_state"), 1);
    // Four of the five keys are removed; only scope_id outlives the conversion.
    EXPECT_EQ(db.query_one<std::string>("SELECT group_concat(key) FROM vault_device"), "scope_id");
    // Version 3: only the empty key becomes "V".
    EXPECT_EQ(db.query_one<std::string>("SELECT group_concat(sort_key, '|') FROM (SELECT sort_key FROM extension_documents ORDER BY id)"),
              "V| |k");
    EXPECT_EQ(db.query_one<std::string>("SELECT sort_key FROM collections"), "");
    // Versions 7 and 11 change only the exact old values and clear server_seq there.
    EXPECT_EQ(db.query_one<std::string>(
                  "SELECT group_concat(workspace_id || '=' || sync_default || ',' || passkeys_enabled || ',' || "
                  "ifnull(server_seq, 'null'), ' ') FROM (SELECT * FROM vault_meta ORDER BY workspace_id)"),
              "vault:a=on,1,null vault:b=on,1,11 vault:c=OFF,2,12");
}

TEST(Migrations, MissingVersionsRunInOrderAndUnknownOnesAreIgnored) {
    Connection db = Connection::open_memory();
    db.execute_batch("CREATE TABLE log (v INTEGER)");
    const Migration list[] = {{1, "INSERT INTO log VALUES (1)"}, {2, "INSERT INTO log VALUES (2)"},
                              {3, "INSERT INTO log VALUES (3)"}, {4, "INSERT INTO log VALUES (4)"},
                              {5, "INSERT INTO log VALUES (5)"}};
    // An empty list applies nothing but still creates schema_migrations, which the insert below
    // needs.
    run_migrations(db, std::span(list).subspan(0, 0), [] { return std::int64_t{0}; });
    // Versions 3 and 5 are left open, one as a gap below the recorded 4 and one after it, so
    // comparing with the highest recorded version would not find them. 99 is in no list.
    db.execute("INSERT INTO schema_migrations VALUES (1, 0), (2, 0), (4, 0), (99, 0)");
    run_migrations(db, list, [] { return std::int64_t{0}; });
    // Each migration logs its own number, so the text shows both which ones ran and in what order.
    EXPECT_EQ(db.query_one<std::string>("SELECT group_concat(v) FROM log"), "3,5");
    EXPECT_EQ(recorded(db), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 99}));
}

TEST(Migrations, FailuresStopAndLeaveNothingHalfApplied) {
    struct Case {
        std::string_view sql;
        std::string_view error;
    };
    // The first case fails in the migration's own SQL, after its first table was made. The second
    // completes its SQL and then fails when the version is recorded, because its trigger aborts
    // that insert. Table a must be gone in both.
    const Case cases[] = {
        {"CREATE TABLE a (x); CREATE TABLE a (y);", "migration 2 failed: table a already exists"},
        {"CREATE TABLE a (x); CREATE TEMP TRIGGER no_record BEFORE INSERT ON schema_migrations "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
         "migration 2 record failed: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Connection db = Connection::open_memory();
        // Version 1 succeeds and stays recorded, while version 3 must not be tried after version 2
        // has failed.
        const Migration list[] = {{1, "CREATE TABLE first (x)"}, {2, c.sql}, {3, "CREATE TABLE third (x)"}};
        EXPECT_EQ(error_of([&] { run_migrations(db, list, [] { return std::int64_t{1}; }); }), c.error);
        EXPECT_EQ(recorded(db), (std::vector<std::int64_t>{1}));
        EXPECT_FALSE(db.table_exists("a"));
        EXPECT_FALSE(db.table_exists("third"));
        // A transaction left open here would make the next BEGIN on this connection fail.
        EXPECT_FALSE(db.in_transaction());
    }
}

TEST(Migrations, CheckAndBootstrapFailuresAreWorded) {
    Connection db = Connection::open_memory();
    // The view takes the name of the bookkeeping table but has no version column, so the run fails
    // when it looks up the applied versions.
    db.execute_batch("CREATE VIEW schema_migrations AS SELECT 1 AS other");
    EXPECT_EQ(error_of([&] { run_migrations(db); }), "migration check failed: no such column: version");
    db.execute_batch("BEGIN");  // a transaction already open makes BEGIN fail
    // With the view gone, the lookup works again and the run gets as far as the BEGIN of migration
    // 1, which the open transaction refuses.
    db.execute_batch("DROP VIEW schema_migrations");
    EXPECT_EQ(error_of([&] { run_migrations(db); }),
              "migration 1 txn failed: cannot start a transaction within a transaction");
}

}  // namespace
}  // namespace zolvet::sync
