/*
 * Rewrites a database file from plain to encrypted and back, and checks the rows, the backups and
 * the leftovers. The fixture creates a plain database with two rows. The tests then call
 * rewrite_database_file, which handles the whole change, or rewrite_database_verified, the step
 * below it that backs up, writes the new file and compares row counts. keep_open_ holds a
 * connection from SetUp, and the tests that rewrite the database close it first.
 */
#include "sync/db/crypto_rewrite.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/error.h"
#include "sync/db/boot.h"
#include "sync/db/crypto_key.h"
#include "support/test_support.h"

namespace zolvet::sync {
namespace {

namespace fs = std::filesystem;

std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span<const char>(s.data(), s.size())); }
std::string_view text_of(const SecretBytes& s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

class RewriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path() / "it's here";  // a quote in the folder name must survive the ATTACH literal
        fs::create_directories(dir_);
        db_ = dir_ / "zolvet.db";
        Connection c = open_sync_connection(db_);
        c.execute("INSERT INTO device_prefs(workspace_id, key, value) VALUES ('w', 'a', '1'), ('w', 'b', '2')");
        // A committed change left in the log must reach the rewritten file.
        keep_open_ = std::move(c);
    }

    // Opens the file anew at each call, so it shows what is on disk, and throws when the key does
    // not fit.
    std::int64_t prefs(std::optional<std::string_view> key_text) {
        Connection c = open_sync_connection(db_, key_text);
        return c.query_one<std::int64_t>("SELECT COUNT(*) FROM device_prefs");
    }
    // A missing folder gives an empty list instead of an exception, because the iterator gets an
    // error code. Sorting is needed since directory order is unspecified.
    std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempDir tmp_{"zolvet-rewrite"};
    fs::path dir_, db_;
    Connection keep_open_;
    std::string key_ = std::string(32, '\x5a');
};

TEST_F(RewriteTest, EncryptThenDecryptKeepsEveryRowAndLeavesNoPlaintextCopy) {
    keep_open_.close();
    // Leftovers of an earlier failed attempt that held plaintext.
    fs::create_directories(dir_ / "backups" / "encryption-enable-1");
    fs::create_directories(dir_ / "backups-wal" / "encryption-enable-2");
    fs::create_directories(dir_ / ".zolvet.db-encryption-enable-stage-3");

    rewrite_database_file(db_, std::nullopt, bytes_of(key_), "encryption-enable");
    EXPECT_THROW(prefs(std::nullopt), Error);
    SecretBytes literal = db_key_literal(bytes_of(key_));
    EXPECT_EQ(prefs(text_of(literal)), 2);
    // Comparing the full list also rules out a remaining stage folder, temporary file or log. The
    // two backup folders stay but have been emptied of plaintext.
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"backups", "backups-wal", "zolvet.db"}));
    EXPECT_TRUE(names_in(dir_ / "backups").empty());
    EXPECT_TRUE(names_in(dir_ / "backups-wal").empty());

    rewrite_database_file(db_, bytes_of(key_), std::nullopt, "encryption-disable");
    EXPECT_EQ(prefs(std::nullopt), 2);
    auto backups = names_in(dir_ / "backups");
    // Going back to plain keeps its one backup, unlike the enable, whose backups are removed once
    // the file is encrypted.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].rfind("encryption-disable-", 0), 0u);
}

TEST_F(RewriteTest, WrongOpenKeyFailsVerificationAndKeepsTheBackup) {
    keep_open_.close();
    Connection conn = open_sync_connection(db_);
    // The counts have to be taken before conn is moved into the source, which owns it from then
    // on.
    CountList before = count_table_rows(conn, kRewriteCountTables);
    RewriteSource source{(dir_ / "out.db").string(), SecretBytes::from_text("''"), std::move(conn)};
    // Source and target name the same out.db but carry different keys, so the file is written and
    // then cannot be opened for the comparison.
    RewriteTarget target{dir_ / "out.db", before, db_key_literal(bytes_of(key_))};
    try {
        rewrite_database_verified(dir_ / "no-stage", dir_ / "backups", "encryption-enable", std::move(source),
                                  std::move(target));
        FAIL() << "verification passed with the wrong key";
    } catch (const Error& e) {
        std::string prefix = "verify failed (backup kept at " + (dir_ / "backups").string() + "/encryption-enable-";
        EXPECT_EQ(e.text().rfind(prefix, 0), 0u) << e.text();
        EXPECT_NE(e.text().find("): rewritten db unopenable: "), std::string::npos) << e.text();
    }
    // A failed verification removes nothing: the new file and one backup stay, and the message
    // gives the path of the backup.
    EXPECT_TRUE(fs::exists(dir_ / "out.db"));
    EXPECT_EQ(names_in(dir_ / "backups").size(), 1u);
}

TEST_F(RewriteTest, CountListFormatAndFailures) {
    EXPECT_EQ(format_count_list({{"workspaces", 1}, {"outbox", 0}}), R"([("workspaces", 1), ("outbox", 0)])");
    Connection mem = Connection::open_memory();
    try {
        count_table_rows(mem, {"workspaces"});
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "count workspaces failed: no such table: workspaces");
    }
    EXPECT_THROW(rewrite_database_file("zolvet.db", std::nullopt, std::nullopt, "x"), Error);
}

}  // namespace
}  // namespace zolvet::sync
