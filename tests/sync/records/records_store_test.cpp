/*
 * Checks saving, deleting, listing and replacing records against an in-memory database. A save
 * writes the record row and an outbox entry as one unit; upsert_record depends on the caller's
 * transaction for that, while sync_scope_records and cas_upsert_record bring their own. Device
 * scopes write the row only.
 */
#include "sync/records/records_store.h"

#include <gtest/gtest.h>

#include <set>

#include "sync/records/records_query.h"
#include "sync/db/schema.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {
namespace {

// Starts each test with an empty schema; one test drops a table, so the connection cannot be
// shared.
class RecordStore : public ::testing::Test {
protected:
    void SetUp() override {
        conn = Connection::open_memory();
        run_migrations(conn);
    }
    // The table name is joined into the text because SQL parameters can stand for values only.
    std::int64_t count(std::string_view table) {
        return conn.query_one<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + std::string(table));
    }
    Connection conn;
};

TEST(RecordRev, IgnoresMemberOrderAndKeepsNumberKinds) {
    Json a = parse_strict(R"({"b":1,"a":[true,null]})");
    Json b = parse_strict(R"({"a":[true,null],"b":1})");
    // SHA-256 of {"a":[true,null],"b":1}, first 8 bytes.
    EXPECT_EQ(record_rev(a), "51705a2c9eb3e7e4");
    EXPECT_EQ(record_rev(a), record_rev(b));
    // 1 and 1.0 are different content here, so the revision must not fold them together.
    EXPECT_NE(record_rev(parse_strict(R"({"n":1})")), record_rev(parse_strict(R"({"n":1.0})")));
    EXPECT_EQ(record_rev(parse_strict("[]")).size(), 16u);
}

TEST_F(RecordStore, FailedOutboxWriteUndoesTheRowChange) {
    // Without this table the record row can still be written but its queue entry cannot, which
    // puts the failure after the first half of a save.
    conn.execute_batch("DROP TABLE outbox");
    RecordInput record{"r1", "doc", std::nullopt, std::nullopt, parse_strict(R"({"a":1})")};
    try {
        Transaction tx(conn);
        upsert_record(conn, "ws", "ext", record);
        tx.commit();
        // Reached only if the save went through; FAIL returns from the test, it does not throw
        // into the catch below.
        FAIL() << "the save should fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "no such table: outbox");
    }
    EXPECT_EQ(count("extension_documents"), 0);
    // The operations with a transaction of their own roll back by themselves.
    EXPECT_THROW(sync_scope_records(conn, "ws", "ext", "r1", {record}), Error);
    EXPECT_THROW(cas_upsert_record(conn, "ws", "ext", record, std::nullopt), Error);
    EXPECT_EQ(count("extension_documents"), 0);
    // A transaction left open by either failed call would swallow later writes on this connection.
    EXPECT_FALSE(conn.in_transaction());
}

TEST_F(RecordStore, DeviceScopeSavesWithoutOutboxRows) {
    RecordInput record{"d1", "doc", std::nullopt, std::nullopt, parse_strict(R"({"a":1})")};
    Transaction tx(conn);
    EXPECT_EQ(upsert_record(conn, "device:u1", "ext", record).status, SaveStatus::LocalOnly);
    tx.commit();
    delete_record(conn, "device:u1", "ext", "d1");
    EXPECT_EQ(count("outbox"), 0);
    // The save stored version 1 and the delete raised it to 2. The row is still there to be read,
    // so a delete in a device scope also leaves a tombstone.
    EXPECT_EQ(conn.query_one<std::int64_t>("SELECT version FROM extension_documents WHERE id = 'd1'"), 2);
}

// A row whose stored data is not JSON is no member of any record set; it
// must not fail the listings or the set replacement of its neighbours.
TEST_F(RecordStore, DataThatIsNotJsonIsNoFailureOfAScopedQuery) {
    Transaction tx(conn);
    // m1 belongs to the set of root through its scope_id; root belongs as the scope itself.
    for (const char* id : {"root", "m1"}) {
        RecordInput record{id, "doc", std::nullopt, std::nullopt,
                           parse_strict(std::string(id) == "m1" ? R"({"scope_id":"root"})" : "{}")};
        upsert_record(conn, "ws", "ext", record);
    }
    tx.commit();
    // Inserted with plain SQL because upsert_record takes parsed JSON and could not store this
    // text.
    conn.execute_batch(
        "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, sort_key, data, updated_at) "
        "VALUES ('bad', 'ws', 'ext', 'doc', 'z', '{not json', 0)");

    // The bad row has record_type doc as well, so the type filter alone would not keep it out;
    // each listing is tried with and without that filter.
    for (std::optional<std::string> type : {std::optional<std::string>(), std::optional<std::string>("doc")}) {
        RecordFilter filter{"ws", "ext", type, "root"};
        for (const Json& listed : {list_records(conn, filter), list_records_meta(conn, filter)}) {
            std::set<std::string> ids;
            for (const Json& record : listed) ids.insert(record["id"].get<std::string>());
            EXPECT_EQ(ids, (std::set<std::string>{"root", "m1"}));
        }
    }
    // The empty list is the wanted content of the scope, so every current member has to go.
    ScopeSyncResult synced = sync_scope_records(conn, "ws", "ext", "root", {});
    EXPECT_EQ(synced.changed, 2u);  // root and m1 tombstoned, the bad row untouched
    EXPECT_EQ(conn.query_one<std::int64_t>("SELECT deleted FROM extension_documents WHERE id = 'bad'"), 0);
}

}  // namespace
}  // namespace zolvet::sync
