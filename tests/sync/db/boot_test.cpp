#include "sync/db/boot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "core/runtime.h"
#include "lib/app.h"
#include "sync/db/paths.h"
#include "sync/db/schema.h"
#include "sync_fixture.h"

namespace zolvet::sync {
namespace {
using namespace test;
namespace fs = std::filesystem;

// The quoted form holds 64 hex digits, so 32 bytes, in the same 67-character shape that
// db_key_literal builds.
constexpr std::string_view kRawKey = "x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'";

// Opening with a key creates the file encrypted and migrated, so device_prefs already exists for
// the insert. The value 'secret' is what a later test looks for in the output of the plain tool.
// The sidecar holds only "{}", because these tests need it to be present and do not unlock with
// it.
void make_encrypted(const fs::path& db_path) {
    fs::create_directories(db_path.parent_path());
    Connection c = open_sync_connection(db_path, kRawKey);
    c.execute("INSERT INTO device_prefs (workspace_id, key, value) VALUES ('w', 'k', 'secret')");
    touch(sidecar_path(db_path), "{}");
}

// Uses Connection::open and not open_sync_connection, which would run the pending migrations and
// change the number being counted. It passes no key, so it suits plain databases only.
std::int64_t migration_count(const fs::path& db_path) {
    Connection c = Connection::open(db_path);
    return c.query_one<std::int64_t>("SELECT COUNT(*) FROM schema_migrations");
}

TEST(OpenSyncConnection, FreshFileGetsPragmasAndSchema) {
    TempDir dir;
    fs::path db = dir.path() / "zolvet.db";
    Connection c = open_sync_connection(db);
    // SQLite stores the WAL mode in the file, but foreign_keys and synchronous belong to a
    // connection and must be set at each open. A synchronous value of 1 means NORMAL.
    EXPECT_EQ(c.pragma_text("journal_mode"), "wal");
    EXPECT_EQ(c.pragma_text("foreign_keys"), "1");
    EXPECT_EQ(c.pragma_text("synchronous"), "1");
    // 13 is the full number of account migrations. The same number stands in
    // FirstStartCreatesTheSignedOutDatabase and StaleCopyIsDiscardedBeforeTheOpen, so a new
    // migration has to change all three.
    EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM schema_migrations"), 13);
}

TEST(OpenSyncConnection, FailuresAreWorded) {
    TempDir dir;
    // The open does not create the parent folder, which is why other tests call create_directories
    // before it.
    EXPECT_EQ(error_of([&] { open_sync_connection(dir.path() / "missing" / "zolvet.db"); }),
              "open " + (dir.path() / "missing" / "zolvet.db").string() + " failed: unable to open database file");
    fs::path enc = dir.path() / "enc.db";
    make_encrypted(enc);
    // SQLite reads the file header only when a statement first needs it. A missing key, a wrong
    // key and plain junk therefore pass the open itself and all surface at the next step,
    // switching to WAL, with the same text.
    EXPECT_EQ(error_of([&] { open_sync_connection(enc); }), "WAL failed: file is not a database");
    EXPECT_EQ(error_of([&] { open_sync_connection(enc, "x'ff'"); }), "WAL failed: file is not a database");
    fs::path junk = dir.path() / "junk.db";
    // The junk needs some length: SQLite takes an empty file for a new, empty database and would
    // open it without an error.
    touch(junk, std::string(4096, 'j'));
    EXPECT_EQ(error_of([&] { open_sync_connection(junk); }), "WAL failed: file is not a database");
}

// The apostrophe would end an SQL string literal early unless it is written twice, as in 'it''s a
// passphrase'. Reading the row back with the same text shows that both opens applied the same key,
// and the last open, without a key, shows that the file really was encrypted.
TEST(OpenSyncConnection, KeyTextQuotesAreDoubled) {
    TempDir dir;
    fs::path db = dir.path() / "q.db";
    { open_sync_connection(db, "it's a passphrase").execute("INSERT INTO device_prefs VALUES ('w', 'k', 'v')"); }
    Connection again = open_sync_connection(db, "it's a passphrase");
    EXPECT_EQ(again.query_one<std::string>("SELECT value FROM device_prefs"), "v");
    EXPECT_EQ(error_of([&] { open_sync_connection(db); }), "WAL failed: file is not a database");
}

TEST(OpenSyncConnection, EncryptedFileIsUnreadableByThePlainTool) {
    if (!have_sqlite_tool()) GTEST_SKIP() << "sqlite3 tool not installed";
    TempDir dir;
    fs::path enc = dir.path() / "enc.db";
    make_encrypted(enc);
    // The tool has no key, so it must fail with a non-zero status and its output must not contain
    // the row that make_encrypted stored.
    auto r = sqlite_tool(enc, "SELECT value FROM device_prefs");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("file is not a database"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("secret"), std::string::npos);
}

TEST(OpenSyncConnection, PendingMigrationFailureClosesAndReports) {
    TempDir dir;
    fs::path db = dir.path() / "zolvet.db";
    {
        Connection c = Connection::open(db);
        // Runs versions 1 to 7 only and leaves version 8 pending for the open under test. The
        // block closes this connection before that open.
        run_migrations(c, account_migrations().subspan(0, 7), [] { return std::int64_t{1}; });
        c.execute_batch("CREATE TABLE chat_message_cache (x)");  // in the way of version 8
    }
    EXPECT_EQ(error_of([&] { open_sync_connection(db); }), "migration 8 failed: table chat_message_cache already exists");
    // The failed version is not recorded and the seven before it stay, so a later open would begin
    // again at version 8.
    EXPECT_EQ(migration_count(db), 7);
}

TEST(DiscardStaleCopy, RemovesThePartialCopyOnlyWithItsMarker) {
    TempDir dir;
    const fs::path local = account_db_path(dir.path(), std::nullopt);
    const fs::path db = account_db_path(dir.path(), std::string("u1"));
    fs::create_directories(db.parent_path());
    fs::create_directories(local.parent_path());
    // The signed-out file has to exist here. Without its source a partial copy is kept and only
    // the marker goes, as the last row of the table in the next test shows.
    touch(local, "the source");
    for (auto suffix : {"", "-wal", "-shm"}) touch(db.parent_path() / (std::string("zolvet.db") + suffix), "x");
    // No marker yet, so the same files count as a real database and nothing is removed. The second
    // call differs only in the marker.
    discard_stale_copy(db);
    EXPECT_TRUE(path_exists(db));
    touch(copying_marker_path(db));
    discard_stale_copy(db);
    for (auto suffix : {"", "-wal", "-shm", ".copying"}) {
        EXPECT_FALSE(path_exists(db.parent_path() / (std::string("zolvet.db") + suffix))) << suffix;
    }
    EXPECT_TRUE(path_exists(local));
}

// Any program of the user's may plant a marker: one that names another
// file, stands beside the signed-out database, or beside a copy whose
// source is gone, deletes nothing but itself.
TEST(DiscardStaleCopy, PlantedMarkersDeleteNothingButThemselves) {
    struct Case {
        std::string_view name;
        std::string_view account;  // where the marker is planted
        std::string_view marker;   // ".copying" or ".copied"
        std::string_view text;     // "<thesis>" or "<local>" stand for those paths
        bool source_exists;
    };
    // A .copying marker may remove the database beside it, and a .copied marker may remove the
    // file it names. Each row breaks one condition for that, and the outcome is the same: the
    // marker goes and the files stay. The row where a marker beside the signed-out database names
    // that very database would otherwise delete the database it stands next to.
    constexpr Case kCases[] = {
        {"finished copy naming a file of the user's", "u1", ".copied", "<thesis>", true},
        {"finished copy naming a relative path", "u1", ".copied", "thesis.pdf", true},
        {"finished copy beside the signed-out database", "_local", ".copied", "<thesis>", true},
        {"finished copy naming the signed-out database, beside it", "_local", ".copied", "<local>", true},
        {"partial copy beside the signed-out database", "_local", ".copying", "", true},
        {"partial copy naming another source", "u1", ".copying", "<thesis>", true},
        {"partial copy whose source is gone", "u1", ".copying", "", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path thesis = dir.path() / "thesis.pdf";
        touch(thesis, "years of work");
        // A deletion that also swept the -wal sibling of the named file would take this one, so
        // its survival is checked separately.
        touch(fs::path(thesis.native() + "-wal"), "notes");
        const fs::path local = account_db_path(dir.path(), std::nullopt);
        const fs::path u1 = account_db_path(dir.path(), std::string("u1"));
        for (const fs::path& db : {local, u1}) {
            fs::create_directories(db.parent_path());
            touch(db, "data");
        }
        if (!c.source_exists) fs::remove(local);
        const fs::path db = c.account == "_local" ? local : u1;
        std::string text(c.text);
        if (text == "<thesis>") text = thesis.string();
        if (text == "<local>") text = local.string();
        // The suffix is appended to the whole file name, giving zolvet.db.copying or
        // zolvet.db.copied in the folder of the database.
        const fs::path marker(db.native() + std::string(c.marker));
        touch(marker, text);
        discard_stale_copy(db);
        EXPECT_FALSE(path_exists(marker));
        EXPECT_TRUE(path_exists(thesis));
        EXPECT_TRUE(path_exists(fs::path(thesis.native() + "-wal")));
        EXPECT_TRUE(path_exists(u1));
        // In the last row the test itself removed the signed-out file, so here it must still be
        // absent; in the other rows it must still be there.
        EXPECT_EQ(path_exists(local), c.source_exists);
    }
}

TEST(Boot, FirstStartCreatesTheSignedOutDatabase) {
    TempDir dir;
    fs::path data = dir.path() / "app";
    BootResult r = boot_sync_db(data);
    ASSERT_TRUE(r.target.has_value());
    // The target is an optional inside an optional. The outer one is empty when there is no data
    // folder, and the inner one is empty when the signed-out database is meant, so this line
    // compares the inner one.
    EXPECT_EQ(*r.target, std::nullopt);
    EXPECT_FALSE(r.locked);
    EXPECT_TRUE(path_exists(data / ".pre-account-root-purged"));
    EXPECT_EQ(migration_count(data / "users/_local/zolvet.db"), 13);
    EXPECT_EQ(with_sync_conn(*r.db, [](Connection& c) { return c.pragma_text("journal_mode"); }), "wal");
}

TEST(Boot, DataFolderUnknown) {
    BootResult r = boot_sync_db(std::nullopt);
    EXPECT_FALSE(r.target.has_value());
    // Even without a data folder the result carries a slot. It has no target, and using it fails
    // with the same text as a locked database.
    EXPECT_EQ(current_sync_target(*r.db), std::nullopt);
    EXPECT_EQ(error_of([&] { with_sync_conn(*r.db, [](Connection&) {}); }),
              "sync db unavailable (failed to open or locked)");
}

TEST(Boot, PicksTheTarget) {
    struct Case {
        std::string_view name;
        std::function<void(const fs::path&)> setup;
        SyncTarget expected;
    };
    // Spells the layout out by hand instead of calling account_db_path, so a change of the folder
    // scheme shows up here.
    auto db_of = [](const fs::path& data, std::string_view id) { return data / "users" / std::string(id) / "zolvet.db"; };
    const Case cases[] = {
        {"device.json names an account with a database",
         [&](const fs::path& d) {
             write_device_json(d, std::string("u1"));
             touch(db_of(d, "u1"));
         },
         std::string("u1")},
        {"device.json names an account without a database",
         [&](const fs::path& d) { write_device_json(d, std::string("u1")); }, std::nullopt},
        {"hand-off marker beside a database",
         [&](const fs::path& d) {
             // A second account with a database but no marker shows that a database alone does not
             // select an account. Only "moving", which has both, may be picked.
             touch(db_of(d, "plain"));
             touch(db_of(d, "moving"));
             touch(d / "users/moving/.handoff-in-progress");
         },
         std::string("moving")},
        {"hand-off marker without a database",
         [&](const fs::path& d) { touch(d / "users/u2/.handoff-in-progress"); }, std::nullopt},
        {"unsafe lastUserId is ignored",
         [&](const fs::path& d) {
             touch(d / "device.json", R"({"lastUserId": ".."})");
             // Joined to users/, the id ".." leads back to the data folder, so users/../zolvet.db
             // is this file. It is created so that an accepted ".." would find a database and give
             // a different result.
             touch(d / "zolvet.db");
         },
         std::nullopt},
        {"lastUserId _local is no account",
         [&](const fs::path& d) {
             touch(d / "device.json", R"({"lastUserId": "_local"})");
             // The database exists, so only the reserved name can rule the id out. The result must
             // be the empty target and not an account called "_local".
             touch(db_of(d, "_local"));
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        TempDir dir;
        c.setup(dir.path());
        EXPECT_EQ(pick_boot_target(dir.path()), c.expected);
    }
}

TEST(Boot, OpensTheLastUsersDatabase) {
    TempDir dir;
    write_device_json(dir.path(), std::string("u1"));
    fs::create_directories(dir.path() / "users/u1");
    { open_sync_connection(account_db_path(dir.path(), std::string("u1"))); }
    BootResult r = boot_sync_db(dir.path());
    EXPECT_EQ(*r.target, SyncTarget("u1"));
    // Checks the location as well as the target, because the slot keeps both and an account name
    // beside another account's path would mix up data.
    EXPECT_EQ(current_sync_location(*r.db).db_path, dir.path() / "users/u1/zolvet.db");
    EXPECT_NO_THROW(with_sync_conn_for_target(*r.db, "u1", [](Connection&) {}));
}

TEST(Boot, StaleCopyIsDiscardedBeforeTheOpen) {
    TempDir dir;
    const fs::path local = account_db_path(dir.path(), std::nullopt);
    fs::create_directories(local.parent_path());
    open_sync_connection(local).execute("INSERT INTO device_prefs (workspace_id, key, value) VALUES ('w', 'k', 'v')");
    fs::path db = account_db_path(dir.path(), std::string("u1"));
    fs::create_directories(db.parent_path());
    // Opening these bytes would fail at the WAL step, so a working database afterwards proves that
    // the copy was discarded first. The 13 migrations then belong to a new file.
    touch(db, std::string(5000, 'p'));  // a partial copy: not even a database
    touch(copying_marker_path(db), local.string());
    write_device_json(dir.path(), std::string("u1"));
    BootResult r = boot_sync_db(dir.path());
    EXPECT_FALSE(path_exists(copying_marker_path(db)));
    EXPECT_EQ(migration_count(db), 13);
    EXPECT_NO_THROW(with_sync_conn(*r.db, [](Connection&) {}));
    // The source of the broken copy must keep its row: until a copy is marked finished, the source
    // holds the only whole data.
    EXPECT_EQ(Connection::open(local).query_one<std::int64_t>("SELECT COUNT(*) FROM device_prefs"), 1);
}

TEST(Boot, AFinishedCopyKeepsTheCopyAndDeletesItsSourceWhicheverAccountOpens) {
    TempDir dir;
    const fs::path local = account_db_path(dir.path(), std::nullopt);
    const fs::path moved = account_db_path(dir.path(), std::string("u1"));
    for (const fs::path& db : {local, moved}) {
        fs::create_directories(db.parent_path());
        // Both databases get one row, so the counts at the end tell a kept file (1) from one that
        // was deleted and created anew (0).
        open_sync_connection(db).execute("INSERT INTO device_prefs (workspace_id, key, value) VALUES ('w', 'k', 'v')");
    }
    // The move was marked whole: the signed-out file is a second copy.
    touch(copied_marker_path(moved), local.string());
    // device.json names no one, so start-up opens the signed-out data.
    BootResult r = boot_sync_db(dir.path());
    EXPECT_EQ(*r.target, SyncTarget(std::nullopt));
    EXPECT_TRUE(path_exists(moved));
    EXPECT_FALSE(path_exists(copied_marker_path(moved)));
    // What start-up opened is a fresh signed-out database.
    EXPECT_EQ(Connection::open(local).query_one<std::int64_t>("SELECT COUNT(*) FROM device_prefs"), 0);
    EXPECT_EQ(Connection::open(moved).query_one<std::int64_t>("SELECT COUNT(*) FROM device_prefs"), 1);

    // A marker that names nothing usable only goes.
    touch(copied_marker_path(moved), "relative/zolvet.db");
    // The return value tells whether a marker was found and dealt with, not whether a source was
    // deleted. A relative path deletes nothing and still gives true; the call after it finds no
    // marker and gives false.
    EXPECT_TRUE(finish_completed_copy(moved));
    EXPECT_FALSE(path_exists(copied_marker_path(moved)));
    EXPECT_TRUE(path_exists(moved) && path_exists(local));
    EXPECT_FALSE(finish_completed_copy(moved));
}

TEST(Boot, TheDataFolderAndItsOwnFilesArePrivate) {
    auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
    // With a mask of 022 new folders would get 0755 and new files 0644, so 0700 and 0600 can only
    // come from modes that the code sets itself. The mask belongs to the whole process and is put
    // back at the end.
    const mode_t old_mask = ::umask(022);
    TempDir dir;
    const fs::path fresh = dir.path() / "fresh" / "com.zolvet.app";
    boot_sync_db(fresh);
    write_device_json(fresh, std::string("u1"));
    EXPECT_EQ(mode(fresh), 0700u);
    EXPECT_EQ(mode(fresh / ".pre-account-root-purged"), 0600u);
    EXPECT_EQ(mode(fresh / "device.json"), 0600u);

    // What an older version left open is tightened at the next start.
    const fs::path old = dir.path() / "old";
    fs::create_directories(old);
    touch(old / ".pre-account-root-purged");
    touch(old / "device.json", "{}");
    for (const fs::path& p : {old / ".pre-account-root-purged", old / "device.json"}) fs::permissions(p, fs::perms(0644));
    fs::permissions(old, fs::perms(0755));
    touch(old / "device.json.tmp");
    // Writing into an existing file keeps its mode. If this leftover were simply reused, its 0644
    // would end up on device.json.
    fs::permissions(old / "device.json.tmp", fs::perms(0644));
    boot_sync_db(old);
    EXPECT_EQ(mode(old), 0700u);
    EXPECT_EQ(mode(old / ".pre-account-root-purged"), 0600u);
    EXPECT_EQ(mode(old / "device.json"), 0600u);
    write_device_json(old, std::string("u1"));  // over an old temporary file
    EXPECT_EQ(mode(old / "device.json"), 0600u);
    ::umask(old_mask);
}

TEST(Boot, StaleSidecarOverPlainDatabaseIsRemoved) {
    TempDir dir;
    fs::path db = account_db_path(dir.path(), std::nullopt);
    fs::create_directories(db.parent_path());
    { open_sync_connection(db); }
    // The database opens without a key, so the sidecar describes nothing. It is removed and does
    // not make the result locked.
    touch(sidecar_path(db), "{}");
    BootResult r = boot_sync_db(dir.path());
    EXPECT_FALSE(r.locked);
    EXPECT_FALSE(path_exists(sidecar_path(db)));
    EXPECT_NO_THROW(with_sync_conn(*r.db, [](Connection&) {}));
}

// Keeps copies of name and payload, so the events can be read after the call that emitted them has
// returned.
struct RecordingEmitter : Emitter {
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> events;
    void emit(std::string_view name, const Json& payload) override {
        std::lock_guard<std::mutex> l(mu);
        events.emplace_back(std::string(name), payload);
    }
};

TEST(Boot, EncryptedDatabaseStaysLockedAndSaysSo) {
    TempDir dir;
    fs::path data = dir.path() / "data";
    write_device_json(data, std::string("u1"));
    make_encrypted(account_db_path(data, std::string("u1")));
    RecordingEmitter emitter;
    // Declared outside the block that holds the app, so the app is destroyed before shutdown is
    // called.
    Runtime runtime{RuntimeOptions{1, 1, 1}};
    {
        lib::App app{runtime, emitter, lib::AppPaths{data, {}, {}}};
        auto target = init_sync_at_boot(app);
        ASSERT_TRUE(target.has_value());
        EXPECT_EQ(*target, SyncTarget("u1"));
        ASSERT_EQ(emitter.events.size(), 1u);
        EXPECT_EQ(emitter.events[0].first, "sync:locked");
        EXPECT_EQ(emitter.events[0].second, Json::object());
        SyncDb& db = sync_db_of(app);
        // Locked does not mean unset: the slot already names u1 while it has no connection, and
        // with_sync_conn refuses until there is one.
        EXPECT_EQ(current_sync_target(db), std::optional<SyncTarget>(std::string("u1")));
        EXPECT_EQ(error_of([&] { with_sync_conn(db, [](Connection&) {}); }),
                  "sync db unavailable (failed to open or locked)");
    }
    runtime.shutdown();
}

// What a crash during an encryption change leaves is finished at the next
// start: an encrypted database keeps no plaintext copy beside it, and an
// unfinished rewrite's temporary file goes in every case.
TEST(Boot, ClearsWhatAnInterruptedRewriteLeft) {
    struct Case {
        const char* name;
        bool encrypted;
        std::vector<std::string> gone, kept;
    };
    // Stage folders and the rewrite's temporary file go in all three rows. The backup of an enable
    // goes only when the database is encrypted: backups/encryption-enable-1 is listed as gone in
    // the first row and as kept in the last, where the database is still plain. Backups of a
    // disable and pre-sync backups stay.
    const Case cases[] = {
        {"crash right after an enable's swap", true,
         {"backups/encryption-enable-1", ".zolvet.db-encryption-enable-stage-2", "zolvet.db.rewrite-tmp",
          ".zolvet.db-encryption-disable-stage-5"},
         {"backups/encryption-disable-3", "backups/pre-sync/w-4"}},
        // A disable's working copy serves nothing once the process is gone:
        // the database keeps its last committed state.
        {"crash during a disable", true, {"zolvet.db.rewrite-tmp", ".zolvet.db-encryption-disable-stage-6"},
         {"backups/encryption-disable-3"}},
        // The enable never came through: the database is still the plain one,
        // and its working copy serves nothing either.
        {"crash before an enable's swap", false,
         {"zolvet.db.rewrite-tmp", ".zolvet.db-encryption-enable-stage-7", ".zolvet.db-encryption-enable-stage-8"},
         {"backups/encryption-enable-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path db = account_db_path(dir.path(), std::nullopt);
        if (c.encrypted) {
            make_encrypted(db);
        } else {
            fs::create_directories(db.parent_path());
            { open_sync_connection(db); }
            // The plain case has a sidecar too, so the state has to be judged from the database
            // itself. Going by the sidecar would report it as locked.
            touch(sidecar_path(db), "{}");
        }
        // This turns each name into a folder with a zolvet.db inside, the temporary file included,
        // which is why that one is replaced afterwards.
        for (const auto& name : c.gone) touch(db.parent_path() / name / "zolvet.db", "SQLite format 3");
        for (const auto& name : c.kept) touch(db.parent_path() / name / "zolvet.db", "SQLite format 3");
        // The temporary file is a file, not a folder.
        fs::remove_all(db.parent_path() / "zolvet.db.rewrite-tmp");
        touch(db.parent_path() / "zolvet.db.rewrite-tmp", "SQLite format 3");

        BootResult r = boot_sync_db(dir.path());
        EXPECT_EQ(r.locked, c.encrypted);
        for (const auto& name : c.gone) EXPECT_FALSE(path_exists(db.parent_path() / name)) << name;
        for (const auto& name : c.kept) EXPECT_TRUE(path_exists(db.parent_path() / name)) << name;
    }
}

TEST(Boot, SidecarWithoutDatabaseCountsAsLocked) {
    TempDir dir;
    fs::path db = account_db_path(dir.path(), std::nullopt);
    touch(sidecar_path(db), "{}");
    BootResult r = boot_sync_db(dir.path());
    EXPECT_TRUE(r.locked);
    // No empty database may be created beside the sidecar, since the next start would then see a
    // plain database and drop the sidecar as stale.
    EXPECT_FALSE(path_exists(db));
}

TEST(Boot, FailedOpenLeavesTheSlotConfiguredButClosed) {
    TempDir dir;
    fs::path db = account_db_path(dir.path(), std::nullopt);
    {
        fs::create_directories(db.parent_path());
        Connection c = Connection::open(db);
        // Nine migrations are applied, and the table made next blocks a later one. The open
        // therefore fails for a reason other than encryption, and locked has to stay false.
        run_migrations(c, account_migrations().subspan(0, 9), [] { return std::int64_t{1}; });
        c.execute_batch("CREATE TABLE mail_messages (x)");
    }
    BootResult r = boot_sync_db(dir.path());
    EXPECT_FALSE(r.locked);
    EXPECT_EQ(current_sync_location(*r.db).db_path, db);
    EXPECT_EQ(error_of([&] { with_sync_conn(*r.db, [](Connection&) {}); }),
              "sync db unavailable (failed to open or locked)");
}

TEST(Boot, OldRootLayoutIsPurgedOnce) {
    TempDir dir;
    const fs::path d = dir.path();
    touch(d / "vault.snapshot.json");
    touch(d / "vault.snapshot.json.bak");
    touch(d / "passkey-activity.jsonl.1");
    // Creates the certs folder as well, and the purge takes that folder whole. In temp and
    // extensions it picks single entries, so keep.txt and bundle.js survive beside removed
    // neighbours.
    touch(d / "certs/a.pem");
    touch(d / "temp/responses/r");
    touch(d / "temp/keep.txt");
    touch(d / "extensions/notes/storage.json");
    touch(d / "extensions/notes/boards/b.json");
    touch(d / "extensions/notes/bundle.js");
    touch(d / "unrelated.txt");
    boot_sync_db(d);
    for (auto gone : {"vault.snapshot.json", "vault.snapshot.json.bak", "passkey-activity.jsonl.1", "certs",
                      "temp/responses", "extensions/notes/storage.json", "extensions/notes/boards"}) {
        EXPECT_FALSE(path_exists(d / gone)) << gone;
    }
    for (auto kept : {"temp/keep.txt", "extensions/notes/bundle.js", "unrelated.txt", ".pre-account-root-purged"}) {
        EXPECT_TRUE(path_exists(d / kept)) << kept;
    }
    // Later starts leave reappeared entries alone.
    touch(d / "certs/b.pem");
    // The first start left .pre-account-root-purged, and its presence makes this start skip the
    // purge, so the new certs folder stays.
    boot_sync_db(d);
    EXPECT_TRUE(path_exists(d / "certs/b.pem"));
}

TEST(Boot, DescribesTheResult) {
    // Covers the three states of the nested optional: no target at all, the signed-out database,
    // and an account whose name is quoted.
    EXPECT_EQ(describe_boot_result(std::nullopt), "None");
    EXPECT_EQ(describe_boot_result(SyncTarget()), "Some(Local)");
    EXPECT_EQ(describe_boot_result(SyncTarget("u1")), "Some(Account(\"u1\"))");
}

}  // namespace
}  // namespace zolvet::sync

namespace zolvet::sync {
namespace {

// The modes older versions left below users/ are repaired by one walk, once:
// a start does no work per file. users/ itself is made private at every start.
TEST(Boot, TheDeepRepairOfModesRunsOnceAndIsRecorded) {
    auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); };
    test::TempDir dir;
    const fs::path data = dir.path() / "com.zolvet.app";
    const fs::path account = data / "users" / "u1";
    fs::create_directories(account / "mirror");
    test::touch(account / "mirror" / "note.md", "x");
    fs::permissions(account / "mirror" / "note.md", fs::perms(0644));
    fs::permissions(account / "mirror", fs::perms(0755));
    fs::permissions(data / "users", fs::perms(0755));

    // No device.json exists, so this start opens the signed-out database. The walk still reaches
    // u1, which shows that it covers accounts other than the opened one.
    boot_sync_db(data);
    EXPECT_EQ(mode(account / "mirror" / "note.md"), 0600u);
    EXPECT_EQ(mode(account / "mirror"), 0700u);
    EXPECT_EQ(mode(data / ".account-modes-tightened"), 0600u);

    // A later start walks nothing below users/ but keeps users/ itself closed.
    fs::permissions(account / "mirror" / "note.md", fs::perms(0644));
    fs::permissions(data / "users", fs::perms(0755));
    boot_sync_db(data);
    // The file keeps the 0644 it was just given, which proves that the walk did not run again.
    // With users/ at 0700, other users of the machine cannot reach it through that folder.
    EXPECT_EQ(mode(account / "mirror" / "note.md"), 0644u);
    EXPECT_EQ(mode(data / "users"), 0700u);
}

}  // namespace
}  // namespace zolvet::sync
