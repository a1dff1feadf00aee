// What the answer to a push does to the account database.
#include "sync/engine/push_results.h"

#include <gtest/gtest.h>

#include "sync/engine/engine_db_fixture.h"

namespace zolvet::sync {
namespace {

using testing::EngineDbTest;
using zolvet::test::error_of;

constexpr const char* kOutbox = "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) VALUES ";
constexpr const char* kCollection = "INSERT INTO collections (id, workspace_id, data, updated_at, version, server_seq) VALUES ";
// Like the two above, this ends after VALUES, and each seed appends its own row tuples.
constexpr const char* kCursor = "INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ";

// One query run after the reply was applied, with its rows in the fixture's text form: columns
// joined by "|", rows by ";".
struct Check {
    const char* query;
    const char* expected;
};

struct AckCase {
    const char* name;
    // SQL run on emptied tables before the batch is read.
    std::string seed;
    const char* results;  // the reply's "results"
    const char* changed;  // compact JSON of the changed ids
    const char* refused;  // compact JSON of the refusals
    std::vector<Check> checks;
    // Row limit for reading the batch. A limit of 1 with two seeded rows leaves the second in the
    // queue, as an edit made after the push had started.
    std::int64_t batch_rows = 200;
};

// Renders the refusals through their own to_json, so the comparison also covers the field names.
std::string json_of(const std::vector<RejectedOp>& ops) {
    Json list = Json::array();
    for (const auto& op : ops) list.push_back(op.to_json());
    return to_compact(list);
}

class PushResults : public EngineDbTest {};

TEST_F(PushResults, AcknowledgementCases) {
    // Starting record for many cases: version 4 at sequence 100. An expected "4|100" therefore
    // means the stamp was left alone.
    const std::string c1 = std::string(kCollection) + "('c1', 'w1', '{\"name\":\"a\",\"x\":1}', 1, 4, 100);";
    // Acks are matched to batch rows by entity id, oldest first, and one without a row left is
    // ignored. The sequence is stamped only if the version follows the base directly. With base 4,
    // version 5 gives "5|120", but version 7 gives "7|100": versions 5 and 6 came from elsewhere,
    // and claiming sequence 120 would hide that they have not been pulled. A merge sent with the
    // ack is written into the data only if no later edit of the record is queued; otherwise that
    // edit just gets the new base version.
    const AckCase cases[] = {
        {"empty reply changes nothing", std::string(kOutbox) + "('w1','collections','c1','upsert','{}',NULL,1);" + c1,
         "[]", "[]", "[]",
         {{"SELECT COUNT(*) FROM outbox", "1"}, {"SELECT COUNT(*) FROM sync_state", "0"}}},
        {"two acks for one id take its rows oldest first; a third is skipped",
         std::string(kOutbox) + "('w1','collections','c1','upsert','{}',NULL,1),('w1','collections','c1','upsert','{}',NULL,2);" + c1,
         R"([{"entity_id":"c1","status":"ok","version":5,"server_seq":11},{"entity_id":"c1","status":"ok","version":6,"server_seq":12},
             {"entity_id":"c1","status":"ok","version":7}])",
         "[]", "[]",
         {{"SELECT COUNT(*) FROM outbox", "0"}, {"SELECT version, server_seq FROM collections", "6|12"},
          {"SELECT last_acked_outbox_seq FROM sync_state", "2"}}},
        {"ok without version only deletes", std::string(kOutbox) + "('w1','collections','c1','upsert','{}',NULL,1);" + c1,
         R"([{"entity_id":"c1","status":"ok"}])", "[]", "[]",
         {{"SELECT COUNT(*) FROM outbox", "0"}, {"SELECT version, server_seq FROM collections", "4|100"},
          {"SELECT last_acked_outbox_seq FROM sync_state WHERE target = 'cloud'", "1"}}},
        {"clean ack stamps version and sequence", std::string(kOutbox) + "('w1','collections','c1','upsert','{}',4,1);" + c1,
         R"([{"entity_id":"c1","status":"ok","version":5,"server_seq":120}])", "[]", "[]",
         {{"SELECT version, server_seq FROM collections", "5|120"}}},
        {"ack that skipped versions stamps the version only",
         std::string(kOutbox) + "('w1','collections','c1','upsert','{}',4,1);" + c1,
         R"([{"entity_id":"c1","status":"ok","version":7,"server_seq":120}])", "[]", "[]",
         {{"SELECT version, server_seq FROM collections", "7|100"}}},
        {"no base version and no sequence keeps NULL",
         std::string(kOutbox) + "('w1','collections','c2','upsert','{}',NULL,1);" + kCollection +
             "('c2', 'w1', '{}', 1, 1, NULL);",
         R"([{"entity_id":"c2","status":"ok","version":1}])", "[]", "[]",
         {{"SELECT version, server_seq FROM collections", "1|NULL"}}},
        {"merge with a queued later op rebases it and leaves the data",
         std::string(kOutbox) + "('w1','collections','c1','upsert','{}',4,1),('w1','collections','c1','upsert','{}',4,2);" + c1,
         R"([{"entity_id":"c1","status":"ok","version":5,"server_seq":120,"merged_fields":{"name":"server"}}])", "[]", "[]",
         {{"SELECT data, version, server_seq FROM collections", R"({"name":"a","x":1}|5|100)"},
          {"SELECT seq, base_version FROM outbox", "2|5"}},
         1},
        {"merge equal to the stored values writes nothing",
         std::string(kOutbox) + "('w1','collections','c1','upsert','{}',4,1);" + c1,
         R"([{"entity_id":"c1","status":"ok","version":5,"merged_fields":{"name":"a"}}])", "[]", "[]",
         {{"SELECT data, updated_at, version FROM collections", R"({"name":"a","x":1}|1|5)"}}},
        {"merge of new values rewrites the data in place",
         std::string(kOutbox) + "('w1','collections','c1','upsert','{}',4,1);" + c1,
         R"([{"entity_id":"c1","status":"ok","version":5,"server_seq":9,"merged_fields":{"y":2,"name":"b"}}])", R"(["c1"])",
         "[]", {{"SELECT data, version, server_seq FROM collections", R"({"name":"b","x":1,"y":2}|5|100)"}}},
        {"read_only refusal keeps sequence and cursor",
         std::string(kOutbox) + "('w1','collections','c1','upsert','{}',4,1);" + kCollection +
             "('c1', 'w1', '{}', 1, 4, 50);" + kCursor + "('w1', 'cloud', '80');",
         R"([{"entity_id":"c1","status":"rejected","error":"read_only"}])", "[]",
         R"([{"entityId":"c1","entityType":"collections","error":"read_only"}])",
         {{"SELECT COUNT(*) FROM outbox", "0"}, {"SELECT server_seq FROM collections", "50"},
          {"SELECT pull_cursor FROM sync_state", "80"}}},
        {"refusal rewinds the record and the cursor before it",
         std::string(kOutbox) + "('w1','collections','c1','upsert','{}',4,1);" + kCollection +
             "('c1', 'w1', '{}', 1, 4, 50);" + kCursor + "('w1', 'cloud', '80');",
         R"([{"entity_id":"c1","status":"rejected","error":"conflict"}])", "[]",
         R"([{"entityId":"c1","entityType":"collections","error":"conflict"}])",
         {{"SELECT server_seq FROM collections", "0"}, {"SELECT pull_cursor FROM sync_state", "49"}}},
        {"refusal behind the cursor leaves the cursor",
         std::string(kOutbox) + "('w1','collections','c1','upsert','{}',4,1);" + kCollection +
             "('c1', 'w1', '{}', 1, 4, 50);" + kCursor + "('w1', 'cloud', '30');",
         R"([{"entity_id":"c1","status":"rejected","error":"conflict"}])", "[]",
         R"([{"entityId":"c1","entityType":"collections","error":"conflict"}])",
         {{"SELECT server_seq FROM collections", "0"}, {"SELECT pull_cursor FROM sync_state", "30"}}},
        {"blank refusal text gets the standard reason",
         std::string(kOutbox) + "('w1','collections','c1','upsert','{}',4,1);" + c1,
         R"([{"entity_id":"c1","status":"rejected","error":" \t "}])", "[]",
         R"([{"entityId":"c1","entityType":"collections","error":"The server refused this change without giving a reason."}])",
         {}},
        {"clean ack of the vault meta record updates its counters",
         std::string(kOutbox) + "('w1','vault_records','__meta__','upsert','{}',1,1);" +
             "INSERT INTO vault_meta (workspace_id, vault_id, version, updated_at) VALUES ('w1', 'v', 2, 1);",
         R"([{"entity_id":"__meta__","status":"ok","version":2,"server_seq":33}])", "[]", "[]",
         {{"SELECT version_ctr, server_seq FROM vault_meta", "2|33"}}},
        {"merged vault payload is staged, not merged",
         std::string(kOutbox) + "('w1','vault_records','i1','upsert','{}',1,1);",
         R"([{"entity_id":"i1","status":"ok","version":3,"merged_fields":{"payload":"sealed","vault_id":"v1"}}])", "[]", "[]",
         {{"SELECT item_id, source, deleted, data, vault_id, version, server_seq FROM vault_incoming",
           "i1|ack|0|sealed|v1|3|NULL"}}},
    };
    // Nothing is sent in this test, so the target needs no credentials; its name still picks the
    // sync_state row.
    CloudTarget target = workspace_cloud_target(SyncAuth{}, "srv", "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing sqlite_sequence makes AUTOINCREMENT start at 1 again, which the expected seq
        // values such as "2|5" depend on.
        sql("DELETE FROM outbox; DELETE FROM collections; DELETE FROM sync_state; DELETE FROM vault_meta;"
            "DELETE FROM vault_incoming; DELETE FROM sqlite_sequence WHERE name = 'outbox';" + c.seed);
        // The batch is a copy of the rows as they were sent; the reply is later applied to the
        // table they came from.
        std::vector<OutboxEntry> batch =
            with_conn([&](Connection& conn) { return pending_outbox(conn, "w1", c.batch_rows, "[]"); });
        PushResponse reply = decode_push_response(std::string(R"({"results":)") + c.results + "}");
        PushResultsApplied applied = with_conn(
            [&](Connection& conn) { return apply_push_results(conn, "w1", batch, reply.results, target); });
        // Only a merge that really altered the stored data lists its id. Plain acks, equal values
        // and staged vault payloads leave the list empty.
        EXPECT_EQ(to_compact(Json(applied.changed_ids)), c.changed);
        // Apart from read_only, a refusal makes the server's copy come down again. A record at
        // sequence 50 is set to 0 and a cursor of 80 goes back to 49, so the next pull includes
        // 50. A cursor of 30 has not reached the record yet and stays.
        EXPECT_EQ(json_of(applied.refusals), c.refused);
        for (const auto& check : c.checks) EXPECT_EQ(rows(check.query), check.expected) << check.query;
    }
}

TEST_F(PushResults, AFailureLeavesNoTrace) {
    sql(std::string(kOutbox) + "('w1','collections','c1','upsert','{}',NULL,1),('w1','collections','c2','upsert','{}',NULL,2);");
    // Read before the trigger exists, so the batch itself is ordinary and only applying the reply
    // can fail.
    std::vector<OutboxEntry> batch = with_conn([&](Connection& conn) { return pending_outbox(conn, "w1", 200, "[]"); });
    // The stamp after the first deletion fails.
    sql(std::string(kCollection) + "('c1', 'w1', '{}', 1, 1, NULL);" +
        "CREATE TRIGGER refuse_stamp BEFORE UPDATE ON collections BEGIN SELECT RAISE(ABORT, 'stamp refused'); END;");
    // Just c1 is acknowledged: its outbox row is deleted first, then the version stamp runs into
    // the trigger.
    PushResponse reply = decode_push_response(R"({"results":[{"entity_id":"c1","status":"ok","version":1}]})");
    CloudTarget target = workspace_cloud_target(SyncAuth{}, "srv", "");
    EXPECT_EQ(error_of([&] {
                  with_conn([&](Connection& conn) { apply_push_results(conn, "w1", batch, reply.results, target); });
              }),
              "stamp refused");
    // Row 1 is back, so deletion, stamp and acknowledged position stand or fall together. Losing
    // the row without the stamp would drop a change nobody has recorded.
    EXPECT_EQ(rows("SELECT seq FROM outbox ORDER BY seq"), "1;2");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM sync_state"), "0");
}

TEST_F(PushResults, ParkingMovesTheBatchOrNothing) {
    // Three rows share the id c1, but the last is of another entity type. Their seq values are 1
    // to 3.
    sql(std::string(kOutbox) +
        "('w1','collections','c1','upsert','{}',NULL,1),('w1','collections','c1','delete','null',3,2),"
        "('w1','requests','c1','upsert','{}',NULL,3);");
    std::vector<OutboxEntry> batch = with_conn([&](Connection& conn) { return pending_outbox(conn, "w1", 200, "[]"); });
    // A row that left the outbox meanwhile fails the whole parking.
    sql("DELETE FROM outbox WHERE seq = 3");
    EXPECT_EQ(error_of([&] { with_conn([&](Connection& conn) { park_outbox_rows(conn, batch, 404, "gone"); }); }),
              "park: outbox row seq 3 vanished before parking");
    // Rows 1 and 2 come before the missing one, and their move is undone with it.
    EXPECT_EQ(rows("SELECT seq FROM outbox ORDER BY seq"), "1;2");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox_parked"), "0");

    // Drops the entry for the vanished row so that the rest can be parked.
    batch.pop_back();
    std::vector<RejectedOp> parked =
        with_conn([&](Connection& conn) { return park_outbox_rows(conn, batch, 404, "404 Not Found: gone"); });
    // Two parked rows of the same record give a single refusal, so the user is told once per
    // record.
    EXPECT_EQ(json_of(parked), R"([{"entityId":"c1","entityType":"collections","error":"404 Not Found: gone"}])");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), "0");
    // The table still keeps both rows, with their original seq, operation, fields and base version
    // next to the status and reason.
    EXPECT_EQ(rows("SELECT seq, op, fields, base_version, http_status, reason FROM outbox_parked ORDER BY seq"),
              "1|upsert|{}|NULL|404|404 Not Found: gone;2|delete|null|3|404|404 Not Found: gone");
}

}  // namespace
}  // namespace zolvet::sync
