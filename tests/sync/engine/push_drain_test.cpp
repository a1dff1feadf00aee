// Whole sync cycles against the fake cloud service on 127.0.0.1.
#include "sync/engine/push_drain.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/shared_fake_cloud.h"
#include "support/nginx_proxy_process.h"
#include "sync/engine/engine_db_fixture.h"
#include "sync/engine/vault_cycle.h"

namespace zolvet::sync {
namespace {

using testing::EngineDbTest;

// Records what the cycle asks of the vault and answers with a set gate.
class RecordingVault final : public VaultCycleServices {
public:
    VaultGate gate;
    std::vector<std::string> blocks;  // texts handed to set_rekey_push_block
    std::atomic<int> clears{0};
    std::atomic<int> passkey_moves{0};

    // While this is empty sweep_ready offers nothing, and the cycle sends no request for stale
    // rows.
    std::optional<VaultSweepPlan> plan;
    std::vector<Json> collected;  // rows handed to sweep_collect
    std::atomic<int> sweeps{0};
    // Staged rows as each count call finds them (the last value repeats).
    std::vector<std::int64_t> staged_counts{0};
    // Position of the next count call in staged_counts. A test that runs a second cycle with new
    // counts sets it back to 0.
    std::atomic<std::size_t> counted{0};
    std::atomic<int> processed{0};

    VaultGate sync_gate(Connection&) override { return gate; }
    std::int64_t count_vault_incoming(Connection&) override {
        // The nth call reads the nth entry, and later calls stay on the last one. staged_counts
        // must not be empty, or size() - 1 would wrap around.
        std::size_t i = counted++;
        return staged_counts[std::min(i, staged_counts.size() - 1)];
    }
    void process_vault_incoming(lib::App&) override { ++processed; }
    std::optional<VaultSweepPlan> sweep_ready(lib::App&) override { return plan; }
    std::int64_t sweep_collect(lib::App&, std::string_view, const std::vector<Json>& rows) override {
        collected = rows;
        // Reports every row as collected.
        return static_cast<std::int64_t>(rows.size());
    }
    bool sweep_item(lib::App&, std::string_view) override {
        ++sweeps;
        return true;
    }
    void set_rekey_push_block(Connection&, std::string_view text) override { blocks.emplace_back(text); }
    void clear_rekey_push_block(Connection&) override { ++clears; }
    void move_deferred_passkeys(lib::App&) override { ++passkey_moves; }
};

class Cycle : public test::SharedFakeCloudSuite<EngineDbTest> {
protected:
    // The fake cloud is shared by the whole suite, so faults, the request log and the config
    // changed by an earlier test have to be cleared first. exchanges() reads the entire log and
    // would otherwise list foreign requests.
    void SetUp() override {
        cloud_->control("DELETE", "faults");
        cloud_->control("DELETE", "requests");
        cloud_->control("POST", "config", R"({"page_size":100,"clock_skew_ms":null})");
        // A server scope of its own per test: the fake keeps what earlier tests pushed.
        server_id_ = "srv" + std::to_string(++counter_);
    }

    SyncAuth auth() const { return SyncAuth{cloud_->base_url(), "dev1", "tok", "u1"}; }
    CloudTarget workspace() const { return workspace_cloud_target(auth(), server_id_, ""); }
    std::string push_path() const { return "/workspaces/" + server_id_ + "/sync/push"; }
    std::string pull_path() const { return "/workspaces/" + server_id_ + "/sync/pull"; }

    // `count` queued rows of `scope`, ids e1..eN, `bytes` long fields.
    void queue(int count, std::string_view scope = "w1", std::size_t bytes = 0) {
        // The JSON around the name takes 30 bytes, so bytes - 30 letters give fields of exactly
        // the wanted length. A value from 1 to 29 would wrap around; 0 selects the short default.
        std::string fields = bytes == 0 ? R"({"set":{"name":"n"},"unset":[]})"
                                        : R"({"set":{"name":")" + std::string(bytes - 30, 'x') + R"("},"unset":[]})";
        with_conn([&](Connection& c) {
            for (int i = 1; i <= count; ++i) {
                c.execute("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
                          "VALUES (?1, 'collections', ?2, 'upsert', ?3, 1)",
                          scope, "e" + std::to_string(i), fields);
            }
        });
    }
    // `rest` is spliced in as raw JSON members. A fault answers one request unless it carries a
    // "count".
    void fault(const std::string& method, const std::string& path, const std::string& rest) {
        cloud_->control("POST", "faults", R"({"method":")" + method + R"(","path":")" + path + "\"," + rest + "}");
    }
    bool run_cycle(const std::string& scope, const CloudTarget& target, VaultScope vault = VaultScope::No) {
        return run(cycle(app_, scope, target, vault));
    }
    // The TargetError text of a cycle, or "<ok>".
    std::string cycle_error(const std::string& scope, const CloudTarget& target, VaultScope vault = VaultScope::No) {
        // Only TargetError becomes text. Another exception leaves the helper and fails the test.
        try {
            run_cycle(scope, target, vault);
        } catch (const TargetError& e) {
            return e.text();
        }
        return "<ok>";
    }
    Json logged() const { return Json::parse(cloud_->control("GET", "requests")); }
    // Each request as "PUSH <ops>" or "PULL <query>", in order.
    std::vector<std::string> exchanges() const {
        std::vector<std::string> out;
        // The log holds what reached the fake cloud, in order of arrival. Requests answered by a
        // proxy in front of it do not appear.
        for (const auto& r : logged()) {
            if (r["method"] == "POST") {
                Json body = Json::parse(r["body"].get<std::string>());
                out.push_back("PUSH " + std::to_string(body["ops"].size()));
            } else {
                std::string path = r["path"];
                // GET requests for anything but a pull, such as the stale listing of the sweep
                // step, are marked "GET".
                out.push_back((path.ends_with("/pull") ? "PULL " : "GET ") + r["query"].get<std::string>());
            }
        }
        return out;
    }
    using V = std::vector<std::string>;

    // Static because each test gets a new fixture object, while the server ids must differ across
    // the whole run.
    static int counter_;
    std::string server_id_;
};

int Cycle::counter_ = 0;

TEST_F(Cycle, DrainsInSeqOrderedBatchesThenPulls) {
    queue(450);
    EXPECT_TRUE(run_cycle("w1", workspace()));
    V got = exchanges();
    ASSERT_GE(got.size(), 4u);
    // 450 rows at 200 per batch make 200, 200 and 50, and the pull starts only after the last of
    // them. Just the first four exchanges are compared, since the pushed rows can need more than
    // one pull page.
    EXPECT_EQ(V(got.begin(), got.begin() + 4), (V{"PUSH 200", "PUSH 200", "PUSH 50", "PULL since=0"}));
    Json first = Json::parse(logged()[0]["body"].get<std::string>());
    EXPECT_EQ(first["ops"][0]["entity_id"], "e1");
    EXPECT_EQ(first["ops"][199]["entity_id"], "e200");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), "0");
    // The acknowledged position is the seq of the last row sent, here the 450th.
    EXPECT_EQ(rows("SELECT last_acked_outbox_seq FROM sync_state WHERE workspace_id = 'w1'"), "450");
    // "pending" is the size of the batch about to go out, 200, and not the 450 rows in the queue.
    EXPECT_EQ(events_.payloads("sync:status").front(),
              R"({"workspaceId":"w1","state":"pushing","pending":200,"lastError":null})");
}

TEST_F(Cycle, AnEmptyOutboxOnlyPulls) {
    // The cycle returns false when it neither sent nor received a change.
    EXPECT_FALSE(run_cycle("w1", workspace()));
    EXPECT_EQ(exchanges(), (V{"PULL since=0"}));
    EXPECT_EQ(events_.payloads("sync:status"),
              (V{R"({"workspaceId":"w1","state":"pulling","pending":0,"lastError":null})"}));
    // A pull without changes still writes the cursor row.
    EXPECT_EQ(rows("SELECT pull_cursor FROM sync_state WHERE workspace_id = 'w1'"), "0");
}

TEST_F(Cycle, TooLargeHalvesWhatWasSentThenGrowsBack) {
    queue(300);
    fault("POST", push_path(), R"("status":413,"body":"too big")");
    EXPECT_TRUE(run_cycle("w1", workspace()));
    V got = exchanges();
    // The refused 200 are halved to 100. Once that passes, 200 rows are left and go out together,
    // so the smaller size does not stick.
    EXPECT_EQ(V(got.begin(), got.begin() + 3), (V{"PUSH 200", "PUSH 100", "PUSH 200"}));
}

TEST_F(Cycle, TooLargeHalvesABudgetCutBatch) {
    queue(50, "w1", 74'700);  // 75,000 counted bytes each: 40 fill the budget
    fault("POST", push_path(), R"("status":413,"body":"too big")");
    EXPECT_TRUE(run_cycle("w1", workspace()));
    V got = exchanges();
    // The 40 rows actually sent are halved, not the row limit of 200. A limit of 100 would be cut
    // by the byte budget to the same 40 rows and refused again. After the 20 have passed, the
    // remaining 30 fit in one batch.
    EXPECT_EQ(V(got.begin(), got.begin() + 3), (V{"PUSH 40", "PUSH 20", "PUSH 30"}));
}

TEST_F(Cycle, ASingleTooLargeRowIsParkedAndTheRestGoesOut) {
    queue(2);
    // Two refusals are needed: the first cuts the batch from 2 to 1, the second hits e1 alone,
    // which cannot be split further.
    fault("POST", push_path(), R"("status":413,"body":"too big","count":2)");
    EXPECT_TRUE(run_cycle("w1", workspace()));
    V got = exchanges();
    // The third exchange is e2. Parking e1 takes it out of the queue, so it no longer holds up the
    // rows behind it.
    EXPECT_EQ(V(got.begin(), got.begin() + 4), (V{"PUSH 2", "PUSH 1", "PUSH 1", "PULL since=0"}));
    EXPECT_EQ(rows("SELECT entity_id, http_status, reason FROM outbox_parked"), "e1|413|413 Payload Too Large: too big");
    EXPECT_EQ(events_.payloads("sync:rejected"),
              (V{R"({"workspaceId":"w1","rejected":[{"entityId":"e1","entityType":"collections","error":"413 Payload Too Large: too big"}],"httpStatus":413})"}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), "0");
}

TEST_F(Cycle, NotFoundParksTheBatch) {
    queue(3);
    fault("POST", push_path(), R"("status":404,"body":"no such workspace")");
    // A 404 parks all three rows at once, without splitting, and the cycle still ends without an
    // error.
    EXPECT_TRUE(run_cycle("w1", workspace()));
    EXPECT_EQ(rows("SELECT COUNT(*), MIN(http_status), MIN(reason) FROM outbox_parked"),
              "3|404|404 Not Found: no such workspace");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), "0");
}

TEST_F(Cycle, ForbiddenKeepsTheBatchAndStillPulls) {
    queue(3);
    fault("POST", push_path(), R"("status":403,"body":"read only member")");
    // The refusal is held back until the pull has run and is thrown only then, so a member without
    // write access still receives changes.
    EXPECT_EQ(cycle_error("w1", workspace()), "server: 403 Forbidden: read only member");
    EXPECT_EQ(exchanges(), (V{"PUSH 3", "PULL since=0"}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), "3");

    // The pull's own failure wins over the refusal.
    cloud_->control("DELETE", "requests");
    // The earlier fault was used up by the first cycle, and the three rows are still queued, so
    // the push is refused again.
    fault("POST", push_path(), R"("status":403,"body":"read only member")");
    fault("GET", pull_path(), R"("status":500,"body":"down")");
    // rfind with position 0 tests for a prefix; the rest of the message does not matter here.
    EXPECT_EQ(cycle_error("w1", workspace()).rfind("server: 500", 0), 0u);
}

TEST_F(Cycle, ConflictStopsAWorkspaceButOnlyRefusesTheVault) {
    queue(1);
    fault("POST", push_path(), R"("status":409,"body":"conflict")");
    std::string stopped = cycle_error("w1", workspace());
    EXPECT_EQ(stopped.rfind("server: 409", 0), 0u) << stopped;
    // In a workspace a 409 ends the cycle at once, with no pull after it.
    EXPECT_EQ(exchanges(), (V{"PUSH 1"}));

    auto vault = std::make_shared<RecordingVault>();
    // The cycle finds the vault services through the app state. The test keeps its own pointer to
    // read the records afterwards.
    app_.states().manage<VaultCycleServices>(vault);
    queue(1, "vault:u1");
    cloud_->control("DELETE", "requests");
    fault("POST", "/sync/vault/push", R"("status":409,"body":"vault_rekeyed")");
    std::string refused = cycle_error("vault:u1", vault_cloud_target(auth()), VaultScope::Yes);
    EXPECT_EQ(refused, "server: 409 Conflict: vault_rekeyed");
    // A vault cycle pulls before it pushes and again afterwards. The second pull shows that the
    // 409 was treated as a refusal and did not stop the cycle.
    EXPECT_EQ(exchanges(), (V{"PULL since=0", "PUSH 1", "PULL since=0"}));
    // The text stored as the push block is the same one the caller gets.
    EXPECT_EQ(vault->blocks, (V{refused}));
    EXPECT_EQ(vault->passkey_moves.load(), 1);
}

TEST_F(Cycle, TheVaultStopsOnASingleTooLargeRow) {
    queue(1, "vault:u1");
    fault("POST", "/sync/vault/push", R"("status":413,"body":"too big")");
    EXPECT_EQ(cycle_error("vault:u1", vault_cloud_target(auth()), VaultScope::Yes),
              "server: 413 Payload Too Large: too big");
    // With one row there is nothing to halve, and a vault row is not parked. The cycle stops
    // before its second pull and the row stays queued.
    EXPECT_EQ(exchanges(), (V{"PULL since=0", "PUSH 1"}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), "1");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox_parked"), "0");
}

TEST_F(Cycle, TheVaultGateHoldsItemsOrBlocksThePush) {
    auto vault = std::make_shared<RecordingVault>();
    app_.states().manage<VaultCycleServices>(vault);
    queue(4, "vault:u1");
    // Held names the items that must not go out yet; the other rows of the scope are still pushed.
    vault->gate = VaultGate{VaultGate::Kind::Held, {"e2", "e3"}};
    EXPECT_TRUE(run_cycle("vault:u1", vault_cloud_target(auth()), VaultScope::Yes));
    // e1 and e4 were sent, while the held rows keep their place in the queue.
    EXPECT_EQ(rows("SELECT entity_id FROM outbox ORDER BY seq"), "e2;e3");
    EXPECT_EQ(vault->clears.load(), 1);

    cloud_->control("DELETE", "requests");
    vault->gate = VaultGate{VaultGate::Kind::Blocked, {}};
    run_cycle("vault:u1", vault_cloud_target(auth()), VaultScope::Yes);
    // Blocked drops the push altogether and leaves the two pulls around it. Both start at 2, the
    // cursor left by the first cycle.
    EXPECT_EQ(exchanges(), (V{"PULL since=2", "PULL since=2"}));
}

TEST_F(Cycle, TheSweepStepFollowsTheStaleListing) {
    auto vault = std::make_shared<RecordingVault>();
    app_.states().manage<VaultCycleServices>(vault);
    // The sweep is planned for epoch 3, and the listing must name the same number. The record of
    // the last sweep is reached through a free function and can outlive a test, so it is emptied
    // before the first cycle.
    vault->plan = VaultSweepPlan{"vault:u1", 3};
    *last_vault_sweep().lock() = std::nullopt;

    // Another epoch (or no number at all) ends the step without a trace.
    for (const char* epoch : {"2", "\"3\""}) {
        cloud_->control("POST", "scope", std::string(R"({"kind":"vault","id":"u1","stale":{"epoch":)") + epoch +
                                             R"(,"rows":[{"uid":"i1"}]}})");
        run_cycle("vault:u1", vault_cloud_target(auth()), VaultScope::Yes);
        EXPECT_TRUE(vault->collected.empty());
        EXPECT_EQ(vault->sweeps.load(), 0);
        EXPECT_FALSE(last_vault_sweep().lock()->has_value());
    }
    cloud_->control("POST", "scope", R"({"kind":"vault","id":"u1","stale":{"epoch":3,"rows":[{"uid":"i1"},{"uid":"i2"}]}})");
    EXPECT_TRUE(run_cycle("vault:u1", vault_cloud_target(auth()), VaultScope::Yes));
    // With the epoch matching, the listed rows are handed over unchanged and in order.
    EXPECT_EQ(to_compact(Json(vault->collected)), R"([{"uid":"i1"},{"uid":"i2"}])");
    // Rows were still stale in this step, so the sweep is not yet recorded as finished.
    EXPECT_FALSE(last_vault_sweep().lock()->has_value());

    // A cloud listing more than it was asked for has the rest wait for the next step.
    {
        std::string many = R"({"kind":"vault","id":"u1","stale":{"epoch":3,"rows":[)";
        // Builds m0 to m249, more than twice what one step takes.
        for (int i = 0; i < 250; ++i) many += (i ? "," : "") + std::string(R"({"uid":"m)") + std::to_string(i) + "\"}";
        cloud_->control("POST", "scope", many + "]}}");
        vault->collected.clear();
        EXPECT_TRUE(run_cycle("vault:u1", vault_cloud_target(auth()), VaultScope::Yes));
        // The list is cut to the 100 rows that were asked for, so m99 is the last one handed over.
        ASSERT_EQ(vault->collected.size(), 100u);
        EXPECT_EQ(to_compact(vault->collected.back()), R"({"uid":"m99"})");
    }

    // Nothing stale: the local items are resealed and the finish recorded.
    cloud_->control("POST", "scope", R"({"kind":"vault","id":"u1","stale":{"epoch":3,"rows":[]}})");
    EXPECT_TRUE(run_cycle("vault:u1", vault_cloud_target(auth()), VaultScope::Yes));
    EXPECT_EQ(vault->sweeps.load(), 1);
    auto recorded = *last_vault_sweep().lock();
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->scope_id, "vault:u1");
    EXPECT_EQ(recorded->epoch, 3);
    V got = exchanges();
    // The listing is the last request of the cycle, after both pulls, and asks for 100 rows.
    EXPECT_EQ(got.back(), "GET limit=100");
}

TEST_F(Cycle, StagedRowsThatStayAreReported) {
    auto vault = std::make_shared<RecordingVault>();
    app_.states().manage<VaultCycleServices>(vault);
    // Before the push: 2 staged (processed), baseline 1; after: 3, still 3.
    vault->staged_counts = {2, 1, 3, 3};
    run_cycle("vault:u1", vault_cloud_target(auth()), VaultScope::Yes);
    // The first count of 2 triggers one run. After the push the count is 3 against a baseline of
    // 1, which triggers the second; the final count of 3 is what the event reports.
    EXPECT_EQ(vault->processed.load(), 2);
    EXPECT_EQ(events_.payloads("vault:incoming"), (V{R"({"scopeId":"vault:u1","staged":3})"}));

    // Nothing new after the push: no processing and no event.
    events_.clear();
    // Starts the script of counts again from its first entry for the second cycle.
    vault->counted = 0;
    vault->processed = 0;
    // Nothing is staged at the start, and the count after the push equals the baseline of 1. Rows
    // that were already waiting are therefore not reported again.
    vault->staged_counts = {0, 1, 1};
    run_cycle("vault:u1", vault_cloud_target(auth()), VaultScope::Yes);
    EXPECT_EQ(vault->processed.load(), 0);
    EXPECT_TRUE(events_.payloads("vault:incoming").empty());
}

TEST_F(Cycle, ClockSkewReportsTheLargestOkValue) {
    queue(3);
    // The reply body is JSON inside a JSON string, hence the escaped quotes. Only e1 and e2 are
    // "ok", so the result is the larger of 120000 and -5000; the 999999 of the rejected e3 is left
    // out.
    fault("POST", push_path(),
          R"("status":200,"body":"{\"results\":[{\"entity_id\":\"e1\",\"status\":\"ok\",\"version\":1,\"clock_skew_ms\":120000},)"
          R"({\"entity_id\":\"e2\",\"status\":\"ok\",\"version\":1,\"clock_skew_ms\":-5000},)"
          R"({\"entity_id\":\"e3\",\"status\":\"rejected\",\"error\":\"nope\",\"clock_skew_ms\":999999}]}")");
    EXPECT_TRUE(run_cycle("w1", workspace()));
    EXPECT_EQ(events_.payloads("sync:clock-skew"), (V{R"({"workspaceId":"w1","clockSkewMs":120000})"}));
    // A refusal of a single row inside a 200 reply carries no httpStatus, unlike one that parks a
    // batch.
    EXPECT_EQ(events_.payloads("sync:rejected"),
              (V{R"({"workspaceId":"w1","rejected":[{"entityId":"e3","entityType":"collections","error":"nope"}]})"}));
}

TEST_F(Cycle, AnUnacknowledgedPushEndsThePushPhase) {
    queue(2);
    // A 200 with no results confirms nothing. Deleting the rows would lose them, and sending them
    // again at once could go on forever, so the push phase ends with an error and the pull still
    // runs.
    fault("POST", push_path(), R"("status":200,"body":"{\"results\":[]}")");
    EXPECT_EQ(cycle_error("w1", workspace()), "server: push accepted without acknowledgements");
    EXPECT_EQ(exchanges(), (V{"PUSH 2", "PULL since=0"}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), "2");
}

TEST_F(Cycle, APullPageThatDoesNotMoveTheCursorEndsThePull) {
    // The page claims has_more but gives no new cursor. The fault would serve five such pages, so
    // a loop that trusted has_more alone would show up as repeated "since=0" pulls.
    fault("GET", pull_path(),
          R"("status":200,"count":5,"body":"{\"changes\":[{\"entity_type\":\"collections\",\"entity_id\":\"x\",\"data\":{}}],\"has_more\":true}")");
    EXPECT_TRUE(run_cycle("w1", workspace()));
    EXPECT_EQ(exchanges(), (V{"PULL since=0"}));
}

TEST_F(Cycle, PullsPageByPage) {
    cloud_->control("POST", "config", R"({"page_size":2})");
    for (int i = 1; i <= 5; ++i) {
        cloud_->control("POST", "seed",
                        R"({"kind":"workspace","id":")" + server_id_ + R"(","entity_type":"collections","entity_id":"c)" +
                            std::to_string(i) + R"(","fields":{"set":{"n":)" + std::to_string(i) + "}}}");
    }
    EXPECT_TRUE(run_cycle("w1", workspace()));
    // Five records at two per page make pages of 2, 2 and 1, each starting from the cursor the
    // page before it reached.
    EXPECT_EQ(exchanges(), (V{"PULL since=0", "PULL since=2", "PULL since=4"}));
    EXPECT_EQ(rows("SELECT pull_cursor FROM sync_state WHERE workspace_id = 'w1'"), "5");
    EXPECT_EQ(rows("SELECT id, server_seq FROM collections ORDER BY id"), "c1|1;c2|2;c3|3;c4|4;c5|5");
    // One event per applied page, not per record.
    EXPECT_EQ(events_.payloads("sync:remote-applied").size(), 3u);

    // An unknown type fails its page; the cursor stays for the next pull.
    cloud_->control("POST", "seed",
                    R"({"kind":"workspace","id":")" + server_id_ + R"(","entity_type":"widgets","entity_id":"w"})");
    EXPECT_EQ(cycle_error("w1", workspace()), "server: local db: unknown entity type from wire: widgets");
    EXPECT_EQ(rows("SELECT pull_cursor FROM sync_state WHERE workspace_id = 'w1'"), "5");
}

TEST_F(Cycle, ThePasskeyFlagIsStoredForTheVaultOnly) {
    cloud_->control("POST", "config", R"({"passkey_records":true})");
    run_cycle("vault:u1", vault_cloud_target(auth()), VaultScope::Yes);
    run_cycle("w1", workspace());
    // SetUp does not reset this setting, so the test puts it back itself for those that follow.
    cloud_->control("POST", "config", R"({"passkey_records":null})");
    EXPECT_EQ(rows("SELECT key, value FROM vault_device WHERE key LIKE 'passkey_records:%'"),
              "passkey_records:vault:u1|1");
    // Both scopes completed a pull, so the missing flag for w1 is not just a cycle that never ran.
    EXPECT_EQ(rows("SELECT workspace_id FROM sync_state ORDER BY workspace_id"), "vault:u1;w1");
}

TEST_F(Cycle, AClosedDatabaseEndsTheCycleBeforeAnyRequest) {
    // Closes the connection but leaves the slot filled, so the cycle itself has to notice that the
    // database is gone.
    with_sync_slot(*db_, [](std::optional<SyncDbState>& slot) { slot->conn.close(); });
    EXPECT_EQ(cycle_error("w1", workspace()), "server: local db: sync db unavailable (failed to open or locked)");
    EXPECT_TRUE(exchanges().empty());
}

TEST_F(Cycle, BehindARealProxyLargeBatchesShrinkUntilTheyPass) {
    test::NginxProxyProcess proxy(cloud_->port(), "64k");
    queue(300, "w1", 1000);  // 50 rows fit in 64 KiB, 100 do not
    CloudTarget target = workspace_cloud_target(SyncAuth{proxy.base_url(), "dev1", "tok", "u1"}, server_id_, "");
    EXPECT_TRUE(run_cycle("w1", target));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), "0");
    // Batches over 64 KiB are answered by the proxy and never reach the log. What arrives is 50
    // rows each time, even though larger batches are tried in between.
    for (const auto& seen : exchanges()) {
        if (seen.starts_with("PUSH")) {
            EXPECT_EQ(seen, "PUSH 50");
        }
    }
}

TEST_F(Cycle, BehindARealProxyADownServiceStopsTheCycle) {
    // The 1m body limit is far above two small rows, so the failure can only come from the
    // unreachable upstream.
    test::NginxProxyProcess proxy(test::free_loopback_port(), "1m");  // nothing listens upstream
    queue(2);
    CloudTarget target = workspace_cloud_target(SyncAuth{proxy.base_url(), "dev1", "tok", "u1"}, server_id_, "");
    std::string error = cycle_error("w1", target);
    EXPECT_EQ(error.rfind("server: 502 Bad Gateway: ", 0), 0u) << error;
    // A 502 says nothing about the rows themselves, so they stay queued and are not parked.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), "2");
    EXPECT_EQ(events_.payloads("sync:status").size(), 1u);  // "pushing" once, no "pulling"
}

TEST(PushFailureClassification, Table) {
    using K = PushFailureClass::Kind;
    struct Case {
        TargetError error;
        std::size_t rows;
        K workspace;
        K vault;
    };
    // 413 shrinks while there is more than one row. 422 and 404 park in a workspace but stop the
    // vault, whose rows are not parked. Conflicts arrive as server errors and are told apart by
    // their text: "409" and "vault_meta_first" are refusals for the vault only. "40" is too short
    // to hold a status and must simply stop.
    const Case cases[] = {
        {TargetError::rejected(403, "403 Forbidden: x"), 5, K::Refuse, K::Refuse},
        {TargetError::rejected(413, "413 Payload Too Large: x"), 5, K::Shrink, K::Shrink},
        {TargetError::rejected(422, "422 Unprocessable Entity: x"), 1, K::Park, K::Stop},
        {TargetError::rejected(404, "404 Not Found: x"), 5, K::Park, K::Stop},
        {TargetError::server("409 Conflict: x"), 5, K::Stop, K::Refuse},
        {TargetError::server("500: vault_meta_first"), 5, K::Stop, K::Refuse},
        {TargetError::server("40"), 5, K::Stop, K::Stop},
        {TargetError::server("500 Internal Server Error: x"), 5, K::Stop, K::Stop},
        {TargetError::offline("refused"), 5, K::Stop, K::Stop},
        {TargetError::auth(), 5, K::Stop, K::Stop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.debug_string());
        EXPECT_EQ(classify_push_failure(c.error, VaultScope::No, c.rows).kind, c.workspace);
        EXPECT_EQ(classify_push_failure(c.error, VaultScope::Yes, c.rows).kind, c.vault);
    }
    // The new batch size is half the rows sent, rounded down: 5 / 2 = 2.
    EXPECT_EQ(classify_push_failure(TargetError::rejected(413, "m"), VaultScope::No, 5).batch_size, 2);
    PushFailureClass park = classify_push_failure(TargetError::rejected(404, "404 Not Found: x"), VaultScope::No, 1);
    EXPECT_EQ(park.status, 404);
    EXPECT_EQ(park.message, "404 Not Found: x");
}

}  // namespace
}  // namespace zolvet::sync
