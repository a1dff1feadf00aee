/*
 * Moves a booted SyncDb between account files in a temporary directory and checks what a switch, a
 * close and a sign-out purge leave behind. A successful switch replaces connection, target and
 * path together and drops the key, while a failed one leaves them as they were. Work bound to a
 * target compares it with the open one, so work begun for the old account is refused after a
 * switch. The purge tests fill the local file through the SyncDb, purge it by path and count the
 * rows over a separate connection.
 */
#include "sync/db/switch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "sync/db/boot.h"
#include "sync/db/paths.h"
#include "sync_fixture.h"

namespace zolvet::sync {
namespace {
using namespace test;
namespace fs = std::filesystem;

const std::string kChanged =
    "sync db target changed mid-operation (account switch raced a legacy-workspace migration) — aborting rather "
    "than risk writing into the wrong account's database";

// A SyncDb booted in its own directory, opened on the file used when no account is set. The
// directory is declared first and so is destroyed last, after this object's hold on the database.
struct Slot {
    TempDir dir;
    std::shared_ptr<SyncDb> db;
    fs::path local_db;
    Slot() {
        BootResult r = boot_sync_db(dir.path());
        db = r.db;
        local_db = account_db_path(dir.path(), std::nullopt);
    }
    // The key's content does not matter to the tests, which only ask whether a key is present
    // after a switch.
    void put_key() {
        auto key = db->key_slot().lock();
        SecretBytes k(32);
        for (std::size_t i = 0; i < 32; ++i) k.data()[i] = std::byte{0x5a};
        *key = std::move(k);
    }
    bool key_present() { return db->key_slot().lock()->has_value(); }
};

TEST(SwitchSyncDb, TheAccountSwitchedToIsAnsweredWhileAnotherHoldsTheSlot) {
    Slot s;
    fs::path u1 = account_db_path(s.dir.path(), std::string("u1"));
    switch_sync_db(*s.db, std::string("u1"), u1);
    // The future lives outside the block that holds the slot. If the assertion fails, leaving the
    // block frees the slot first, and the future's destructor can then wait for its thread without
    // a deadlock.
    std::future<SyncLocation> asked;
    {
        auto held = s.db->slot().lock();
        asked = std::async(std::launch::async, [&] { return current_sync_location(*s.db); });
        ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);  // bounds the old wait only
    }
    SyncLocation location = asked.get();
    EXPECT_EQ(std::make_pair(location.target, location.db_path), std::make_pair(SyncTarget("u1"), u1));
}

TEST(SwitchSyncDb, CheckpointsClosesAndOpensTheOtherAccount) {
    Slot s;
    // This is the text that stands for the target without an account, as work started before the
    // switch would have remembered it.
    std::string expected = "_local";
    with_sync_conn(*s.db, [](Connection& c) {
        c.execute("INSERT INTO device_prefs VALUES ('w', 'k', 'local value')");
    });
    // Shows that the row is still accompanied by a WAL file, without which its absence after the
    // switch would prove nothing.
    EXPECT_TRUE(path_exists(fs::path(s.local_db.string() + "-wal")));
    s.put_key();

    fs::path u1 = account_db_path(s.dir.path(), std::string("u1"));
    switch_sync_db(*s.db, std::string("u1"), u1);

    // The old file was checkpointed and closed: SQLite removes the WAL when
    // its last connection closes, and the plain tool reads the row.
    EXPECT_FALSE(path_exists(fs::path(s.local_db.string() + "-wal")));
    // The outside check runs only where the command-line tool is installed; the WAL check above
    // holds without it.
    if (have_sqlite_tool()) {
        EXPECT_EQ(sqlite_tool(s.local_db, "SELECT value FROM device_prefs").output, "local value\n");
    }

    // The key belonged to the old account's database and must not stay in memory for the new one.
    EXPECT_FALSE(s.key_present());
    auto loc = current_sync_location(*s.db);
    EXPECT_EQ(loc.target, SyncTarget("u1"));
    EXPECT_EQ(loc.db_path, u1);
    // The query also shows that the switch gave the new file its tables: it finds device_prefs,
    // with no rows.
    EXPECT_EQ(with_sync_conn(*s.db, [](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM device_prefs"); }), 0);
    // Work bound to the old target now refuses and writes nothing.
    EXPECT_EQ(error_of([&] {
                  with_sync_conn_for_target(*s.db, expected, [](Connection& c) {
                      c.execute("INSERT INTO device_prefs VALUES ('w', 'k2', 'wrong')");
                  });
              }),
              kChanged);
    // Counts again after the refusal, since the error text alone would not show that the insert
    // was left out.
    EXPECT_EQ(with_sync_conn(*s.db, [](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM device_prefs"); }), 0);
}

TEST(SwitchSyncDb, FailuresKeepTheOldDatabase) {
    Slot s;
    // A plain file stands where the path needs a directory, so creating the parent directories
    // fails.
    touch(s.dir.path() / "blocker");
    std::string err = error_of([&] { switch_sync_db(*s.db, std::string("u1"), s.dir.path() / "blocker/u1/zolvet.db"); });
    // rfind with position 0 tests for a prefix; the rest of the message is the system's own text
    // and may differ.
    EXPECT_EQ(err.rfind("mkdir " + (s.dir.path() / "blocker/u1").string() + " failed: ", 0), 0u) << err;

    fs::path enc = account_db_path(s.dir.path(), std::string("enc"));
    // The parent directory has to exist first, because opening a connection does not get one made
    // here. The connection below is a temporary that closes at once and leaves an encrypted file.
    // No sidecar is written, so the switch tries the file as plaintext and fails.
    fs::create_directories(enc.parent_path());
    { open_sync_connection(enc, "x'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'"); }
    s.put_key();
    EXPECT_EQ(error_of([&] { switch_sync_db(*s.db, std::string("enc"), enc); }), "WAL failed: file is not a database");
    // An id with a path in it is refused by name, although the path passed along with it is a
    // usable one.
    EXPECT_EQ(error_of([&] { switch_sync_db(*s.db, std::string("../x"), enc); }).rfind("invalid account id ", 0), 0u);

    // Three failures of different kinds have passed by now. The slot, the key and the path must be
    // those from before the first, and the old connection must still work for its own target.
    EXPECT_FALSE(s.db->slot().is_poisoned());
    EXPECT_TRUE(s.key_present());
    EXPECT_EQ(current_sync_location(*s.db).db_path, s.local_db);
    EXPECT_NO_THROW(with_sync_conn_for_target(*s.db, "_local", [](Connection&) {}));
}

// The other account's file gets the checks of the open at start-up: the
// crash clean-up of an interrupted rewrite, a sidecar left over a plaintext
// file, and an encrypted file that stays locked instead of failing.
TEST(SwitchSyncDb, RunsTheStartUpChecksOfTheOtherAccountsFile) {
    Slot s;
    fs::path plain = account_db_path(s.dir.path(), std::string("u1"));
    fs::create_directories(plain.parent_path());
    { open_sync_connection(plain); }
    // The file itself is plaintext, so this sidecar is a leftover that has to go; otherwise it
    // would mark the file as encrypted.
    touch(sidecar_path(plain), "{}");  // an enable cut short before its swap
    touch(plain.parent_path() / "zolvet.db.rewrite-tmp", "SQLite format 3");
    touch(plain.parent_path() / ".zolvet.db-encryption-disable-stage-7" / "zolvet.db", "SQLite format 3");
    // False means that the database is open, true that it stays locked.
    EXPECT_FALSE(switch_sync_db(*s.db, std::string("u1"), plain));
    EXPECT_FALSE(path_exists(sidecar_path(plain)));
    EXPECT_FALSE(path_exists(plain.parent_path() / "zolvet.db.rewrite-tmp"));
    EXPECT_FALSE(path_exists(plain.parent_path() / ".zolvet.db-encryption-disable-stage-7"));
    EXPECT_NO_THROW(with_sync_conn_for_target(*s.db, "u1", [](Connection&) {}));

    fs::path enc = account_db_path(s.dir.path(), std::string("enc"));
    fs::create_directories(enc.parent_path());
    { open_sync_connection(enc, "x'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'"); }
    // Unlike the encrypted file in the failure test, this one has a sidecar, and that decides
    // between a locked database and an error.
    touch(sidecar_path(enc), "{}");
    // The switch still takes effect for a locked file: path and target move to the new account
    // while the slot has no open connection.
    EXPECT_TRUE(switch_sync_db(*s.db, std::string("enc"), enc));
    EXPECT_EQ(current_sync_location(*s.db).db_path, enc);
    EXPECT_TRUE(path_exists(sidecar_path(enc)));
    EXPECT_EQ(error_of([&] { with_sync_conn(*s.db, [](Connection&) {}); }),
              "sync db unavailable (failed to open or locked)");
}

TEST(SwitchSyncDb, FromClosedOrUnconfiguredSlots) {
    Slot s;
    // A closed slot has no connection to checkpoint, and the switch must still open the new file.
    close_sync_db(*s.db);
    switch_sync_db(*s.db, std::string("u1"), account_db_path(s.dir.path(), std::string("u1")));
    EXPECT_NO_THROW(with_sync_conn(*s.db, [](Connection&) {}));

    SyncDb none;
    switch_sync_db(none, std::nullopt, s.local_db);
    // The outer optional says that a database is configured, the inner one that it has no account.
    // Comparing with a bare nullopt would test the outer level instead.
    EXPECT_EQ(current_sync_target(none), std::optional<SyncTarget>(SyncTarget()));
    EXPECT_NO_THROW(with_sync_conn(none, [](Connection&) {}));
}

TEST(SwitchSyncDb, PoisonedSlots) {
    Slot s;
    s.db->slot().poison_for_test();
    EXPECT_EQ(error_of([&] { switch_sync_db(*s.db, std::nullopt, s.local_db); }), "sync db lock poisoned");
    EXPECT_EQ(error_of([&] { close_sync_db(*s.db); }), "sync db lock poisoned");

    // A poisoned key slot does not block the switch, in contrast to a poisoned database slot,
    // which refuses both switch and close.
    Slot k;
    k.db->key_slot().poison_for_test();
    EXPECT_NO_THROW(switch_sync_db(*k.db, std::string("u1"), account_db_path(k.dir.path(), std::string("u1"))));
    EXPECT_EQ(current_sync_location(*k.db).target, SyncTarget("u1"));
}

TEST(CloseSyncDb, KeepsPathAndTarget) {
    Slot s;
    switch_sync_db(*s.db, std::string("u1"), account_db_path(s.dir.path(), std::string("u1")));
    close_sync_db(*s.db);
    // Closing twice is allowed, and the second call leaves path and target alone as well.
    close_sync_db(*s.db);
    EXPECT_EQ(current_sync_target(*s.db), std::optional<SyncTarget>(std::string("u1")));
    EXPECT_EQ(error_of([&] { with_sync_conn(*s.db, [](Connection&) {}); }),
              "sync db unavailable (failed to open or locked)");
    SyncDb none;
    EXPECT_NO_THROW(close_sync_db(none));
}

// ---- purge --------------------------------------------------------------------

void fill_every_table(Connection& c) {
    // The rows belong to the scopes ws-a, ws-keep and vault:u1. The outbox has one row of each, so
    // a delete by scope leaves a different count there than a delete of the whole table.
    c.execute_batch(R"SQL(
      INSERT INTO workspaces (id, updated_at) VALUES ('ws-a', 1), ('ws-keep', 1);
      INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('c1', 'ws-a', '{}', 1), ('c2', 'ws-keep', '{}', 1);
      INSERT INTO requests (id, workspace_id, collection_id, data, updated_at) VALUES ('r1', 'ws-a', 'c1', '{}', 1);
      INSERT INTO environments (id, workspace_id, data, updated_at) VALUES ('e1', 'ws-a', '{}', 1);
      INSERT INTO variable_scopes (id, workspace_id, scope, updated_at) VALUES ('vs-global-ws-a', 'ws-a', 'global', 1);
      INSERT INTO schema_folders (id, workspace_id, data, updated_at) VALUES ('f1', 'ws-a', '{}', 1);
      INSERT INTO schema_items (id, workspace_id, data, updated_at) VALUES ('s1', 'ws-a', '{}', 1);
      INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES
        ('ws-a', 'collections', 'c1', 'upsert', '{}', 1), ('vault:u1', 'vault_items', 'v1', 'upsert', '{}', 1),
        ('ws-keep', 'collections', 'c2', 'upsert', '{}', 1);
      INSERT INTO sync_state (workspace_id, target) VALUES ('ws-a', 'cloud'), ('vault:u1', 'cloud');
      INSERT INTO device_prefs VALUES ('ws-a', 'k', 'v'), ('ws-keep', 'k', 'v');
      INSERT INTO workspace_migrations VALUES ('ws-a', 1, 1);
      INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, updated_at) VALUES ('d1', 'ws-a', 'x', 't', 1);
      INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, updated_at)
        VALUES ('v1', 'vault:u1', 'v', 'login', 'n', 't', 1);
      INSERT INTO vault_device VALUES ('scope_id', 'vault:u1');
      INSERT INTO vault_incoming (item_id, source, updated_at, received_at) VALUES ('v1', 'pull', 1, 1);
      INSERT INTO vault_meta (workspace_id, vault_id, version, updated_at) VALUES ('vault:u1', 'v', 1, 1);
      INSERT INTO chat_message_cache (account_id, channel_id, uid, server_seq, data, cached_at) VALUES ('u1', 'c', 'm', 1, '{}', 1);
      INSERT INTO outbox_parked VALUES (9, 'ws-a', 'collections', 'c1', 'upsert', '{}', NULL, 1, 1, 400, 'bad');
      INSERT INTO mail_messages (received_at, envelope_from, envelope_to, size, raw) VALUES (1, 'a', '[]', 1, x'00');
    )SQL");
}

// Reads the table names from the catalogue instead of a fixed list, so a table added to the schema
// is counted too. Two results can be compared as a whole, since the map holds one count per table
// name.
std::map<std::string, std::int64_t> row_counts(const fs::path& db) {
    Connection c = Connection::open(db);
    std::vector<std::string> tables;
    Statement st = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    while (st.step()) tables.push_back(st.column_text(0));
    std::map<std::string, std::int64_t> out;
    // A table name cannot be bound as a parameter, so it goes into the text as a quoted
    // identifier.
    for (auto& t : tables) out[t] = c.query_one<std::int64_t>("SELECT COUNT(*) FROM " + sql_quote_identifier(t));
    return out;
}

TEST(PurgeAccountTables, KeepsMigrationsVaultAndVaultScopedRows) {
    Slot s;
    with_sync_conn(*s.db, [](Connection& c) { fill_every_table(c); });
    // The purge runs beside the open SyncDb connection on the same file.
    purge_account_tables(s.local_db);
    auto counts = row_counts(s.local_db);
    // A table missing from the names below is expected to end empty. A new table with rows that
    // survive the purge therefore has to be added here.
    for (auto& [table, n] : counts) {
        SCOPED_TRACE(table);
        bool one_left = table == "vault_meta" || table == "vault_items" || table == "vault_device" ||
                        table == "vault_incoming" || table == "outbox" || table == "sync_state";
        // The filling adds no rows to schema_migrations, so the 13 are those that the boot
        // recorded; the number has to follow when the boot records more.
        EXPECT_EQ(n, table == "schema_migrations" ? 13 : one_left ? 1 : 0);
    }
    EXPECT_EQ(with_sync_conn(*s.db, [](Connection& c) { return c.query_one<std::string>("SELECT workspace_id FROM outbox"); }),
              "vault:u1");
}

// A keep set that spares the workspace ws-keep. The purge calls fill before it deletes, asks
// predicate for the condition that selects the rows to delete from a table, and calls drop at the
// end. With broken_table set, one delete fails on purpose.
struct KeepOne : SignoutKeepSet {
    std::string broken_table;  // predicate answers bad SQL for this table
    bool dropped = false;
    void fill(Connection& c) override {
        // The temporary table belongs to this one connection, so the conditions can use it only on
        // the connection that filled it. Dropping an older one first allows fill to run twice.
        c.execute_batch("DROP TABLE IF EXISTS temp.signout_keep; CREATE TEMP TABLE signout_keep (ws TEXT PRIMARY KEY);");
        c.execute("INSERT OR IGNORE INTO temp.signout_keep (ws) VALUES (?1)", "ws-keep");
    }
    std::optional<std::string> predicate(Connection&, std::string_view table) override {
        if (table == broken_table) return "no_such_column = 1";
        // A workspace is its own scope, so its id is compared where the other tables have
        // workspace_id.
        if (table == "workspaces") return "id NOT IN (SELECT ws FROM temp.signout_keep)";
        // No condition means that nothing is spared on account of the keep set: mail_messages ends
        // with 0 rows.
        if (table == "vault_device" || table == "mail_messages") return std::nullopt;
        if (table == "chat_message_cache") return std::nullopt;
        return "workspace_id NOT IN (SELECT ws FROM temp.signout_keep)";
    }
    // The function is noexcept, so an Error that left it would end the program. The flag is set
    // after the statement and stays false when the drop fails.
    void drop(Connection& c) noexcept override {
        try {
            c.execute_batch("DROP TABLE IF EXISTS temp.signout_keep");
            dropped = true;
        } catch (const Error&) {
        }
    }
};

TEST(PurgeAccountTables, KeepLocalOnlySparesKeptScopes) {
    Slot s;
    with_sync_conn(*s.db, [](Connection& c) { fill_every_table(c); });
    KeepOne keep;
    purge_account_tables(s.local_db, &keep);
    EXPECT_TRUE(keep.dropped);
    auto counts = row_counts(s.local_db);
    EXPECT_EQ(counts["workspaces"], 1);
    EXPECT_EQ(counts["collections"], 1);
    EXPECT_EQ(counts["device_prefs"], 1);
    EXPECT_EQ(counts["outbox"], 2);  // the kept scope's and the vault's
    EXPECT_EQ(counts["requests"], 0);
    EXPECT_EQ(counts["mail_messages"], 0);
}

TEST(PurgeAccountTables, FailedDeleteLeavesEveryTableAsItWas) {
    Slot s;
    with_sync_conn(*s.db, [](Connection& c) { fill_every_table(c); });
    // Taken after the filling, so the final comparison covers tables with rows in them and not
    // just empty ones.
    auto before = row_counts(s.local_db);
    KeepOne keep;
    // Tables before this one have already had their deletes when the bad condition fails, so equal
    // counts afterwards show that those deletes were rolled back.
    keep.broken_table = "workspace_migrations";  // late in the catalogue order
    EXPECT_EQ(error_of([&] { purge_account_tables(s.local_db, &keep); }),
              "sign-out purge of workspace_migrations failed: no such column: no_such_column");
    EXPECT_EQ(row_counts(s.local_db), before);
}

TEST(PurgeAccountTables, OpenFailureIsReturned) {
    TempDir dir;
    // The parent directory does not exist, and SQLite creates a missing file but not a missing
    // directory.
    EXPECT_EQ(error_of([&] { purge_account_tables(dir.path() / "none" / "zolvet.db"); }).rfind("open ", 0), 0u);
}

}  // namespace
}  // namespace zolvet::sync
