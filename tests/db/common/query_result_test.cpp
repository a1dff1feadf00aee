/*
 * Pins the exact JSON text of query results, including key order, escaped column names, null for a
 * missing insert id and an empty array for no results.
 */
#include "db/common/query_result.h"

#include <gtest/gtest.h>

namespace zolvet::db_common {
namespace {

TEST(QueryResultText, FiveKeysInOrder) {
    QueryResult a;
    a.columns = {"id", "n\"ame"};
    // Rows go in as finished JSON and come out unchanged.
    a.rows.add("[1,\"x\"]");
    a.rows.add("[2,null]");
    a.affected_rows = 3;
    a.last_insert_id = 7;
    QueryResult b;
    b.truncated = true;
    EXPECT_EQ(serialize_query_results({std::move(a), std::move(b)}),
              R"([{"columns":["id","n\"ame"],"rows":[[1,"x"],[2,null]],"affectedRows":3,"lastInsertId":7,"truncated":false},)"
              R"({"columns":[],"rows":[],"affectedRows":0,"lastInsertId":null,"truncated":true}])");
    EXPECT_EQ(serialize_query_results({}), "[]");
}

}  // namespace
}  // namespace zolvet::db_common
