/*
 * Checks how many queued outbox rows are taken into one push batch, by row limit and by byte
 * budget, and how the rows are read. The fixture builds a fresh in-memory outbox for each test and
 * fills it with rows of a chosen size. Some tests go through pending_outbox; the last one passes
 * its own statements to collect_within_budget, which lets it choose the size column and the
 * parameters.
 */
#include "sync/engine/push_budget.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace zolvet::sync {
namespace {

class PushBudget : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = Connection::open_memory();
        db_.execute_batch(
            "CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, workspace_id TEXT NOT NULL, "
            "entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, op TEXT NOT NULL, fields TEXT NOT NULL, "
            "base_version INTEGER, created_at INTEGER NOT NULL)");
    }
    // `count` rows of scope w1 whose fields are `bytes` bytes long.
    void add(int count, std::size_t bytes, std::string_view scope = "w1") {
        for (int i = 0; i < count; ++i) {
            db_.execute("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
                        "VALUES (?1, 'collections', ?2, 'upsert', ?3, 1)",
                        scope, "e" + std::to_string(next_++), std::string(bytes, 'x'));
        }
    }
    Connection db_;
    // Keeps counting across calls to add, so entity ids stay distinct within a test even after the
    // table is emptied.
    int next_ = 0;
};

TEST_F(PushBudget, BatchSizes) {
    struct Case {
        const char* name;
        int rows;
        std::size_t bytes;
        std::int64_t limit;
        std::size_t expected;
    };
    // A row counts as its field bytes plus 300. 200 rows of 14,700 + 300 make exactly 3,000,000
    // and still fit; at 29,700 + 300 the same total is reached after 100 rows. 250 empty rows are
    // cut by the row limit, as 200 of them count only 60,000. The first row is taken even when it
    // alone is over the budget, otherwise it would block the queue for good.
    const Case cases[] = {
        {"an oversized first row goes alone", 3, 5'000'000, 200, 1},
        {"200 rows of 15,000 fit exactly", 200, 14'700, 200, 200},
        {"rows of 30,000 stop at 100", 150, 29'700, 200, 100},
        {"empty fields cost 300 each", 250, 0, 200, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db_.execute("DELETE FROM outbox");
        add(c.rows, c.bytes);
        EXPECT_EQ(pending_outbox(db_, "w1", c.limit, "[]").size(), c.expected);
    }
}

TEST_F(PushBudget, ReadsColumnsAndLeavesOutExcludedAndOtherScopes) {
    db_.execute("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) VALUES "
                "('w1','collections','a','upsert','{',NULL,5), ('w2','collections','b','upsert','{}',NULL,5), "
                "('w1','requests','c','delete','null',4,6), ('w1','requests','d','upsert','{\"set\":{}}',NULL,7)");
    // The last argument is a JSON array of entity ids to leave out. Row d is dropped by it and row
    // b by its scope, which leaves a and c.
    auto batch = pending_outbox(db_, "w1", 200, R"(["d"])");
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_TRUE(batch[0].fields.is_null());  // not JSON: sent as null, not refused
    EXPECT_EQ(batch[0].created_at, 5);
    EXPECT_FALSE(batch[0].base_version.has_value());
    EXPECT_EQ(batch[1].entity_id, "c");
    EXPECT_EQ(batch[1].op, "delete");
    EXPECT_EQ(batch[1].base_version, 4);
}

TEST_F(PushBudget, NullSizeCountsThreeHundredAndWrongParameterCountFails) {
    add(3, 10);
    // The ninth column is the size charged against the budget. It is NULL here, so each row costs
    // 300 and a budget of 600 takes two of the three.
    Statement sized = db_.prepare("SELECT seq, workspace_id, entity_type, entity_id, op, fields, base_version, "
                                  "created_at, NULL FROM outbox WHERE workspace_id = ?1 ORDER BY seq");
    EXPECT_EQ(collect_within_budget(sized, {std::string("w1")}, 600).size(), 2u);

    // Three placeholders but two values: the mismatch must raise an error instead of leaving ?3
    // unbound.
    Statement three = db_.prepare("SELECT seq, workspace_id, entity_type, entity_id, op, fields, base_version, "
                                  "created_at, 1 FROM outbox WHERE workspace_id = ?1 AND ?2 AND ?3");
    EXPECT_EQ(test::error_of([&] { collect_within_budget(three, {std::string("w1"), std::int64_t{1}}, 100); }),
              "wrong number of parameters: the statement has 3, 2 given");

    // NULL stands in the place of entity_type, column index 2 counted from zero.
    Statement null_text = db_.prepare("SELECT seq, workspace_id, NULL, entity_id, op, fields, base_version, "
                                      "created_at, 1 FROM outbox WHERE workspace_id = ?1");
    EXPECT_EQ(test::error_of([&] { collect_within_budget(null_text, {std::string("w1")}, 100); }),
              "Invalid column type Null at index: 2, name: NULL");
}

}  // namespace
}  // namespace zolvet::sync
