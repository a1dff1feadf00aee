/*
 * Exercises reading and writing of the stored pull cursor. One test hands raw column text straight
 * to parse_pull_cursor; the other drives the database functions against an in-memory sync_state
 * table. In that second test each step works on the row the step before it left, so the order of
 * the writes matters.
 */
#include "sync/engine/pull_cursor.h"

#include <gtest/gtest.h>

#include "sync/db/sqlite.h"

namespace zolvet::sync {
namespace {

TEST(PullCursor, StoredTexts) {
    struct Case {
        std::optional<std::string_view> text;
        std::int64_t value;
    };
    // Text must be wholly an optional sign and digits, or it reads as 0. A value outside the
    // 64-bit range is not clamped: 9223372036854775808 is INT64_MAX + 1 and gives 0.
    const Case cases[] = {
        {std::nullopt, 0}, {"", 0}, {"+", 0}, {"-", 0}, {"42", 42}, {"+15", 15}, {"-7", -7},
        {"12abc", 0}, {" 1", 0}, {"1.0", 0}, {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 0}, {"--1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? std::string(*c.text) : "NULL");
        EXPECT_EQ(parse_pull_cursor(c.text), c.value);
    }
}

TEST(PullCursor, WritesKeepTheLargerValueAndAlwaysStampTheTime) {
    Connection db = Connection::open_memory();
    db.execute_batch(
        "CREATE TABLE sync_state (workspace_id TEXT NOT NULL, target TEXT NOT NULL, pull_cursor TEXT, "
        "last_acked_outbox_seq INTEGER NOT NULL DEFAULT 0, last_push_at INTEGER, last_pull_at INTEGER, status TEXT, "
        "PRIMARY KEY (workspace_id, target))");
    EXPECT_EQ(read_pull_cursor(db, "w1", kCloudTarget), 0);
    EXPECT_FALSE(read_last_pull_at(db, "w1", kCloudTarget).has_value());

    // Even a cursor of 0 creates the row, stored as the text "0".
    set_pull_cursor(db, "w1", kCloudTarget, 0);
    EXPECT_EQ(db.query_one<std::string>("SELECT pull_cursor FROM sync_state WHERE target = 'cloud'"), "0");

    set_pull_cursor(db, "w1", kCloudTarget, 50);
    // An old stamp of 1 shows that writing 20 renews the time although the cursor stays at 50.
    db.execute("UPDATE sync_state SET last_pull_at = 1");
    set_pull_cursor(db, "w1", kCloudTarget, 20);
    EXPECT_EQ(read_pull_cursor(db, "w1", kCloudTarget), 50);
    EXPECT_GT(*read_last_pull_at(db, "w1", kCloudTarget), 1);

    // Text that is not a number compares as 0, so any later cursor wins.
    db.execute("UPDATE sync_state SET pull_cursor = 'junk'");
    EXPECT_EQ(read_pull_cursor(db, "w1", kCloudTarget), 0);
    set_pull_cursor(db, "w1", kCloudTarget, 3);
    EXPECT_EQ(read_pull_cursor(db, "w1", kCloudTarget), 3);
    // The row is looked up by target too, so the cloud cursor of 3 does not show here.
    EXPECT_EQ(read_pull_cursor(db, "w1", "team"), 0);
}

}  // namespace
}  // namespace zolvet::sync
