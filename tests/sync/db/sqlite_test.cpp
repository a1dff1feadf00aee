#include "sync/db/sqlite.h"

#include <gtest/gtest.h>

namespace zolvet::sync {
namespace {

TEST(Sqlite, LinkedLibraryIsSqlcipher) {
    ASSERT_TRUE(sqlcipher_version().has_value());
    EXPECT_FALSE(sqlcipher_version()->empty());
}

TEST(Sqlite, BindStepAndTypedColumns) {
    Connection db = Connection::open_memory();
    db.execute_batch("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)");
    std::vector<std::byte> blob{std::byte{0}, std::byte{0xff}};
    EXPECT_EQ(db.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", std::int64_t{42}, 1.5, std::string("it's"), blob,
                         std::optional<std::string>()),
              1);
    Statement st = db.prepare("SELECT i, r, s, b, n FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get<std::int64_t>(0), 42);
    EXPECT_EQ(st.get<double>(1), 1.5);
    EXPECT_EQ(st.get<std::string>(2), "it's");
    EXPECT_EQ(st.get<std::vector<std::byte>>(3), blob);
    EXPECT_EQ(st.get<std::optional<std::string>>(4), std::nullopt);
    EXPECT_FALSE(st.step());
    EXPECT_EQ(db.query_optional<std::int64_t>("SELECT i FROM t WHERE i = ?1", 7), std::nullopt);
}

TEST(Sqlite, ErrorsCarryTheLibraryMessage) {
    Connection db = Connection::open_memory();
    try {
        db.execute("SELECT * FROM missing");
        FAIL();
    } catch (const SqliteError& e) {
        EXPECT_EQ(e.text(), "no such table: missing");
    }
    db.execute_batch("CREATE TABLE t (x TEXT NOT NULL CHECK (x IN ('a')))");
    try {
        db.execute("INSERT INTO t VALUES ('b')");
        FAIL();
    } catch (const SqliteError& e) {
        EXPECT_TRUE(e.is_constraint());
        EXPECT_EQ(e.text(), "CHECK constraint failed: x IN ('a')");
    }
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    Connection db = Connection::open_memory();
    db.execute_batch("CREATE TABLE t (x INTEGER)");
    try {
        Transaction tx(db);
        db.execute("INSERT INTO t VALUES (1)");
        throw Error("boom");
    } catch (const Error&) {
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(db.query_one<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
    {
        Transaction tx(db, TxMode::Immediate);
        db.execute("INSERT INTO t VALUES (2)");
        tx.commit();
    }
    EXPECT_EQ(db.query_one<std::int64_t>("SELECT COUNT(*) FROM t"), 1);
}

TEST(Sqlite, QuotesLiteralsAndIdentifiers) {
    EXPECT_EQ(sql_quote_literal("a'b''c"), "a''b''''c");
    EXPECT_EQ(sql_quote_identifier("we\"ird"), "\"we\"\"ird\"");
}

}  // namespace
}  // namespace zolvet::sync
