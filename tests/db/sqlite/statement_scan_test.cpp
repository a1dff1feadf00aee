/*
 * Checks the scanner that splits SQL text into statements and tokens, and the guard that refuses
 * ATTACH, DETACH and VACUUM INTO by their words. One table drives the splitter, the
 * multiple-statement test and the guard, so the three must agree on each text.
 */
#include "db/sqlite/statement_scan.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zolvet::db_sqlite {
namespace {

constexpr std::string_view kAttach = "ATTACH/DETACH is not allowed on an extension's SQLite connection";
constexpr std::string_view kVacuum = "VACUUM INTO is not allowed on an extension's SQLite connection";

// Texts -> statement count (those with a token) and the guard's answer.
struct Case {
    std::string_view sql;
    int statements;
    std::string_view refusal = "<no error>";
};
const Case kCases[] = {
    {"SELECT 1;", 1},
    {"SELECT 1; -- trailing", 1},
    {";;SELECT 1;;", 1},
    {"SELECT 1; SELECT 2", 2},
    {"SELECT 'a;b'", 1},
    {"SELECT 'it''s; fine'", 1},
    {R"(SELECT "a;b", [c;d], `e;f`)", 1},
    {"SELECT 1 -- ; SELECT 2\n", 1},
    {"SELECT 1 /* ; */", 1},
    {"SELECT 1 /* unclosed ; SELECT 2", 1},
    {"SELECT 'unclosed ; SELECT 2", 1},
    {"/*/ SELECT 2; */ SELECT 1", 1},
    {"", 0},
    {"-- only a comment;\n;;", 0},
    {"attach 'x.db' AS x", 1, kAttach},
    {"/* lead */ AtTaCh DATABASE 'x' AS y", 1, kAttach},
    {"SELECT 1; DETACH x", 2, kAttach},
    {"SELECT 'attach'", 1},
    {"SELECT [attach] FROM t", 1},
    {"VACUUM", 1},
    {"VACUUM INTO '/tmp/copy.db'", 1, kVacuum},
    {"vacuum main into 'x'", 1, kVacuum},
    {"VACUUM 'into'", 1},
    {"SELECT a-b/c FROM t", 1},
};

TEST(StatementScan, CountsAndGuard) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.sql);
        int count = 0;
        // Stray semicolons yield statements without tokens, which must not count.
        for (const auto& s : split_sql_statements(c.sql)) count += s.empty() ? 0 : 1;
        EXPECT_EQ(count, c.statements);
        EXPECT_EQ(has_multiple_statements(c.sql), c.statements >= 2);
        EXPECT_EQ(test::error_of([&] { sqlite_statement_guard(c.sql); }), c.refusal);
    }
}

TEST(StatementScan, KeepsEightTokensLowerCasingAsciiOnly) {
    auto statements = split_sql_statements("SELECT Ä, 'q', a1, $b, _c, d, e, f, g, h; ;");
    ASSERT_EQ(statements.size(), 2u);
    // Commas are not tokens, so the eight kept are SELECT, Ä, 'q', a1, $b, _c, d and e; f, g and h
    // are dropped.
    ASSERT_EQ(statements[0].size(), 8u);
    EXPECT_EQ(statements[0][0].word, "select");
    EXPECT_EQ(statements[0][1].word, "Ä");
    EXPECT_TRUE(statements[0][2].quoted);
    EXPECT_EQ(statements[0][4].word, "$b");
    EXPECT_TRUE(statements[1].empty());
}

}  // namespace
}  // namespace zolvet::db_sqlite
