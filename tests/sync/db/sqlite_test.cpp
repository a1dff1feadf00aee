#include "sync/db/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include <unistd.h>

#include "core/error.h"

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

// A kept statement comes back reset and without its bindings, also when an
// exception left it in the middle of its rows.
TEST(StatementCache, ReusedStatementStartsClean) {
    Connection db = Connection::open_memory();
    db.execute_batch("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3);");
    sqlite3_stmt* first = nullptr;
    try {
        Statement st = db.prepare("SELECT x FROM t WHERE x >= ?1 ORDER BY x");
        first = st.handle();
        st.bind(1, 2);
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.get<std::int64_t>(0), 2);
        throw Error("left half-stepped");
    } catch (const Error&) {
    }
    EXPECT_EQ(db.cached_statements_for_test(), 1u);
    Statement again = db.prepare("SELECT x FROM t WHERE x >= ?1 ORDER BY x");
    EXPECT_EQ(again.handle(), first);
    EXPECT_FALSE(again.step()) << "the binding of the previous holder survived";  // NULL matches nothing
    again.reset();
    again.bind(1, 1);
    ASSERT_TRUE(again.step());
    EXPECT_EQ(again.get<std::int64_t>(0), 1);
}

// A migration between two uses of the same text: the second use sees the
// new schema, whether the change came through this connection or another.
TEST(StatementCache, SchemaChangeRePrepares) {
    auto dir = std::filesystem::temp_directory_path() / ("stmt-cache-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        Connection db = Connection::open(dir / "a.db");
        db.execute_batch("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1);");
        auto columns = [&] {
            Statement st = db.prepare("SELECT * FROM t");
            EXPECT_TRUE(st.step());
            return st.column_count();
        };
        EXPECT_EQ(columns(), 1);
        db.execute_batch("ALTER TABLE t ADD COLUMN b TEXT");
        EXPECT_EQ(db.cached_statements_for_test(), 0u) << "a migration keeps statements of the old schema";
        EXPECT_EQ(columns(), 2);
        Connection other = Connection::open(dir / "a.db");
        other.execute_batch("ALTER TABLE t ADD COLUMN c TEXT");
        EXPECT_EQ(columns(), 3);
        other.execute_batch("DROP TABLE t; CREATE TABLE t (z INTEGER); INSERT INTO t VALUES (9);");
        Statement st = db.prepare("SELECT * FROM t");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.column_count(), 1);
        EXPECT_EQ(st.get<std::int64_t>(0), 9);
    }
    std::filesystem::remove_all(dir);
}

// While one holder has a statement, nobody else gets it: not a nested loop
// on the same thread, not another thread. Both go back; one is kept.
TEST(StatementCache, HeldStatementIsNeverShared) {
    Connection db = Connection::open_memory();
    db.execute_batch("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2);");
    constexpr std::string_view kSql = "SELECT x FROM t ORDER BY x";
    {
        Statement outer = db.prepare(kSql);
        ASSERT_TRUE(outer.step());
        Statement inner = db.prepare(kSql);
        EXPECT_NE(inner.handle(), outer.handle());
        ASSERT_TRUE(inner.step());
        EXPECT_EQ(inner.get<std::int64_t>(0), 1);
        ASSERT_TRUE(outer.step());
        EXPECT_EQ(outer.get<std::int64_t>(0), 2);
    }
    EXPECT_EQ(db.cached_statements_for_test(), 1u);

    // The connection has no mutex of its own, so the two threads take turns
    // (as the account database's lock makes them); the point is that the
    // first holder's statement is not handed to the second.
    std::latch held(1), taken(1);
    sqlite3_stmt* a = nullptr;
    sqlite3_stmt* b = nullptr;
    std::thread first([&] {
        Statement st = db.prepare(kSql);
        a = st.handle();
        held.count_down();
        taken.wait();
    });
    std::thread second([&] {
        held.wait();
        Statement st = db.prepare(kSql);
        b = st.handle();
        taken.count_down();
    });
    first.join();
    second.join();
    EXPECT_NE(a, b);
    EXPECT_EQ(db.cached_statements_for_test(), 1u);
}

TEST(StatementCache, HolderMayOutliveTheConnection) {
    std::optional<Statement> st;
    {
        Connection db = Connection::open_memory();
        st = db.prepare("SELECT 1");
        db.close();
    }
    st.reset();  // finalized then, not returned to a closed cache (ASan would see it)
}

TEST(StatementCache, KeepsABoundedNumber) {
    Connection db = Connection::open_memory();
    for (int i = 0; i < 700; ++i) db.query_one<std::int64_t>("SELECT " + std::to_string(i));
    EXPECT_LE(db.cached_statements_for_test(), 512u);
    EXPECT_GE(db.cached_statements_for_test(), 500u);
}

}  // namespace
}  // namespace zolvet::sync
