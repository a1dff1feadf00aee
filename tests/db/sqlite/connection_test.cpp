/*
 * Runs SQL scripts on a real SQLite connection to check which statements it refuses. One
 * file-backed connection serves all cases in turn, so a refusal must leave it usable for the next.
 */
#include "db/sqlite/connection.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zolvet::db_sqlite {
namespace {

// Runs a whole script on the connection; "<ok>" or the connection's error text.
std::string run(SqliteConnection& conn, const std::string& sql) {
    // No error buffer is passed, so the message is read from the handle, before another call on it
    // can replace the text.
    int rc = sqlite3_exec(conn.handle(), sql.c_str(), nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? std::string("<ok>") : sqlite_error_text(conn.handle());
}

TEST(SqliteAuthorizer, AttachAndDetachAreRefusedAsTheEngineReadsThem) {
    test::TempDir tmp;
    const std::string other = (tmp.path() / "other.db").string();
    const std::string copy = (tmp.path() / "copy.db").string();
    auto conn = SqliteConnection::open({(tmp.path() / "own.db").string(), true});
    ASSERT_EQ(run(*conn, "CREATE TABLE t(x); INSERT INTO t VALUES (1)"), "<ok>");
    struct Case {
        std::string sql;
        std::string_view expected;
    };
    // In the second case SQLite reads $a('x) as one variable name, so the quote opens no string
    // and the ATTACH after the semicolon is a real statement. Only the INTO form of VACUUM is
    // refused.
    const Case cases[] = {
        {"ATTACH '" + other + "' AS o", "ATTACH/DETACH is not allowed on an extension's SQLite connection"},
        {"SELECT $a('x);ATTACH '" + other + "' AS o;--'",
         "ATTACH/DETACH is not allowed on an extension's SQLite connection"},
        {"ATTACH ':memory:' AS m", "ATTACH/DETACH is not allowed on an extension's SQLite connection"},
        {"DETACH main", "ATTACH/DETACH is not allowed on an extension's SQLite connection"},
        {"VACUUM INTO '" + copy + "'", "VACUUM INTO is not allowed on an extension's SQLite connection"},
        {"VACUUM main INTO '" + copy + "'", "VACUUM INTO is not allowed on an extension's SQLite connection"},
        {"VACUUM", "<ok>"},
        {"VACUUM main", "<ok>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(run(*conn, c.sql), c.expected);
    }
    // An error text alone would not prove that nothing was written, so the disk is checked too.
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EQ(run(*conn, "SELECT x FROM t"), "<ok>");
}

}  // namespace
}  // namespace zolvet::db_sqlite
