// Forwarded tool calls: the event, the answer delivery and its races, and
// what a stop does to the calls still waiting.
#include "mcp/dispatch/forwarder.h"

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "sync/db/switch.h"

namespace zolvet::mcp {
namespace {

// Holds a server app and a separate table of pending calls, which a test shares with the
// forwarders it creates and uses to deliver answers or drop calls directly.
struct Forwarding {
    test::ServerApp server{std::nullopt};
    std::shared_ptr<PendingCalls> pending = std::make_shared<PendingCalls>();

    // Runs the call on its own thread, since it blocks until an answer, a drop or the timeout. The
    // forwarder is captured by reference and must outlive the future; the tool and caller are
    // copied. A future from std::async also waits in its destructor, so a call left open holds up
    // the end of the test.
    std::future<ToolAnswer> start(ToolCallForwarder& forwarder, std::string tool, std::optional<std::string> caller) {
        return std::async(std::launch::async, [this, &forwarder, tool, caller] {
            return test::run_task(server.runtime, forwarder.forward_tool_call_to_ui(tool, Json{{"k", tool}}, caller));
        });
    }
    // Picks the forwarded calls out of everything the app emitted, in the order of emission, so
    // index 0 is the earliest call.
    std::vector<Json> requests() {
        std::vector<Json> out;
        for (auto& [name, payload] : server.emitter.events()) {
            if (name == "mcp:request") out.push_back(payload);
        }
        return out;
    }
    // `waiting`: how many of them are still in the table.
    void wait_for_requests(std::size_t count, std::optional<std::size_t> waiting = std::nullopt) {
        // Waits up to 2000 × 5 ms = 10 s for both the event and the table entry, because an answer
        // delivered before the call is in the table would find nobody. The table is expected to
        // hold as many calls as there were events unless waiting says otherwise, as it must after
        // a drop.
        for (int i = 0; i < 2000 && (requests().size() < count || pending->size_for_test() < waiting.value_or(count));
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(requests().size(), count);
    }
};

TEST(McpForwarder, ConcurrentCallsGetConsecutiveIdsAndOnlyTheirOwnAnswers) {
    Forwarding f;
    ToolCallForwarder forwarder(f.server.app, f.pending, std::chrono::seconds(60));
    auto first = f.start(forwarder, "documents_tree", std::string("codex"));
    // The second call starts only when the first is registered; otherwise the two threads would
    // race for ids 1 and 2.
    f.wait_for_requests(1);
    auto second = f.start(forwarder, "boards_list", std::nullopt);
    f.wait_for_requests(2);
    auto requests = f.requests();
    EXPECT_EQ(requests[0].dump(), R"({"reqId":1,"tool":"documents_tree","args":{"k":"documents_tree"},"caller":{"agent":"codex"}})");
    EXPECT_EQ(requests[1].dump(), R"({"reqId":2,"tool":"boards_list","args":{"k":"boards_list"},"caller":null})");
    // Answered in reverse order, so the test would notice answers handed out by arrival instead of
    // by id.
    deliver_tool_answer(*f.pending, 2, true, Json("two"), std::nullopt, std::nullopt);
    deliver_tool_answer(*f.pending, 1, false, std::nullopt, Json{{"error", "x"}}, std::nullopt);
    deliver_tool_answer(*f.pending, 1, true, Json("again"), std::nullopt, std::nullopt);  // twice: dropped
    ToolAnswer a = first.get();
    ToolAnswer b = second.get();
    // Still the failure that was delivered first: the second answer to id 1 did not replace it.
    ASSERT_TRUE(std::holds_alternative<ToolFailureObject>(a));
    EXPECT_EQ(std::get<ToolFailureObject>(a).error, Json({{"error", "x"}}));
    ASSERT_TRUE(std::holds_alternative<ToolResultValue>(b));
    EXPECT_EQ(std::get<ToolResultValue>(b).value, "two");
    EXPECT_EQ(f.pending->size_for_test(), 0u);
}

TEST(McpForwarder, LateAnswerFindsNobodyAndTheNextRunNeverReusesAnId) {
    Forwarding f;
    ToolCallForwarder forwarder(f.server.app, f.pending, std::chrono::seconds(60));
    auto first = f.start(forwarder, "documents_tree", std::nullopt);
    f.wait_for_requests(1);
    // The run ends (an account switch stops it) while its call waits.
    f.pending->drop_all();
    // An empty variant stands for "no answer", as distinct from a failure reported by the
    // interface.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(first.get()));
    // A new forwarder on the same table. The ids go on counting across the two, which is what
    // keeps a late answer to id 1 from matching a call of the new run.
    ToolCallForwarder next_run(f.server.app, f.pending, std::chrono::seconds(60));
    auto second = f.start(next_run, "documents_tree", std::nullopt);
    // Two requests have been emitted in all, but the first was dropped from the table, so only one
    // is still waiting.
    f.wait_for_requests(2, 1);
    EXPECT_EQ(f.requests()[0]["reqId"], 1);
    EXPECT_EQ(f.requests()[1]["reqId"], 2);
    // The late answer to the earlier run's call reaches nobody.
    EXPECT_NO_THROW(deliver_tool_answer(*f.pending, 1, true, Json("for the old run"), std::nullopt, std::nullopt));
    // The late answer did not use up the entry of id 2, which is still there to be answered.
    EXPECT_EQ(f.pending->size_for_test(), 1u);
    deliver_tool_answer(*f.pending, 2, true, Json("mine"), std::nullopt, std::nullopt);
    ToolAnswer answer = second.get();
    ASSERT_TRUE(std::holds_alternative<ToolResultValue>(answer));
    EXPECT_EQ(std::get<ToolResultValue>(answer).value, "mine");
}

TEST(McpForwarder, AnAnswerGivenAfterAnAccountSwitchReachesNoCallOfTheAccountBefore) {
    // The interface answers from what it shows: once another account is
    // open, an answer to a call forwarded before is made of that account's
    // data and must not reach the earlier account's agent.
    test::ServerApp server;  // u1's database is open
    // The table has to be the one in the server state, because deliver_mcp_answer is given the
    // state and looks the call up from there.
    std::shared_ptr<PendingCalls> pending = server.state->lock()->pending_calls;
    ToolCallForwarder forwarder(server.app, pending, std::chrono::seconds(120));
    auto forward = [&] {
        return std::async(std::launch::async, [&] {
            return test::run_task(server.runtime, forwarder.forward_tool_call_to_ui("documents_tree", Json::object(),
                                                                                    std::nullopt));
        });
    };
    // Polls the table instead of the events. Waiting after each start also fixes the ids: the call
    // under u1 is 1, the one under u2 is 2.
    auto wait_waiting = [&](std::size_t n) {
        for (int i = 0; i < 2000 && pending->size_for_test() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(pending->size_for_test(), n);
    };
    auto u1_call = forward();
    wait_waiting(1);
    sync::SyncDb& db = *server.app.state<sync::SyncDb>();
    const auto u2 = server.dir.path() / "data" / "users" / "u2" / "zolvet.db";
    sync::switch_sync_db(db, std::string("u2"), u2);
    auto u2_call = forward();
    // Two, because the switch by itself does not end the call made under u1; it stays in the table
    // until an answer arrives for it.
    wait_waiting(2);
    deliver_mcp_answer(server.app, *server.state, 1, true, Json("of u2"), std::nullopt);
    // The forwarder's own timeout is 120 s, so being ready within 60 s shows that the delivery
    // ended the call and not the timeout.
    ASSERT_EQ(u1_call.wait_for(std::chrono::seconds(60)), std::future_status::ready);  // ends at once
    EXPECT_TRUE(std::holds_alternative<std::monostate>(u1_call.get()));
    // The call made under the account open now gets its answer.
    deliver_mcp_answer(server.app, *server.state, 2, true, Json("of u2"), std::nullopt);
    ToolAnswer answer = u2_call.get();
    ASSERT_TRUE(std::holds_alternative<ToolResultValue>(answer));
    EXPECT_EQ(std::get<ToolResultValue>(answer).value, "of u2");
}

TEST(McpForwarder, DroppedCallsEndAtOnceWithNoAnswer) {
    Forwarding f;
    ToolCallForwarder forwarder(f.server.app, f.pending, std::chrono::seconds(120));
    auto waiting = f.start(forwarder, "t", std::nullopt);
    f.wait_for_requests(1);
    f.pending->drop_all();
    // The 30 s allowed here are well under the forwarder's 120 s, so a call that merely timed out
    // would fail this check.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(waiting.get()));
}

TEST(McpForwarder, PoisonedTableOrCounterIsNotReady) {
    Forwarding f;
    // A table of its own, so that the poisoned counter and the poisoned table are each tried with
    // the other part intact.
    auto counted = std::make_shared<PendingCalls>();
    ToolCallForwarder forwarder(f.server.app, counted, std::chrono::seconds(120));
    counted->poison_counter_for_test();
    EXPECT_TRUE(std::holds_alternative<std::monostate>(f.start(forwarder, "t", std::nullopt).get()));
    ToolCallForwarder other(f.server.app, f.pending, std::chrono::seconds(120));
    f.pending->poison_for_test();
    EXPECT_TRUE(std::holds_alternative<std::monostate>(f.start(other, "t", std::nullopt).get()));
    // Both calls gave up before emitting: the interface is not asked for an answer that could not
    // be matched to a call.
    EXPECT_TRUE(f.requests().empty());
    // Delivering into a poisoned table is reported to the caller, unlike an answer to an unknown
    // id, which is dropped quietly.
    EXPECT_THROW(deliver_tool_answer(*f.pending, 1, true, Json(1), std::nullopt, std::nullopt), Error);
}

TEST(McpForwarder, StopEndsAWaitingCallAndIsReachedThroughTheState) {
    test::ServerApp app;
    app.plant_server_settings(0);
    app.start();
    std::shared_ptr<PendingCalls> pending;
    {
        // Only the shared pointer is taken out; the lock ends with this block, before the server
        // is stopped.
        auto data = app.state->lock();
        pending = data->pending_calls;
    }
    ToolCallForwarder forwarder(app.app, pending, std::chrono::seconds(120));
    auto waiting = std::async(std::launch::async, [&] {
        return test::run_task(app.runtime, forwarder.forward_tool_call_to_ui("t", Json::object(), std::nullopt));
    });
    // The call must be in the table before the stop, or the test would not show that a stop ends a
    // waiting call.
    for (int i = 0; i < 2000 && pending->size_for_test() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app.stop();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(waiting.get()));
    // After the stop the answer has no call to reach and is ignored; only the poisoned state below
    // turns a delivery into an error.
    EXPECT_NO_THROW(deliver_mcp_answer(app.app, *app.state, 1, true, Json(1), std::nullopt));
    app.state->poison_for_test();
    EXPECT_THROW(deliver_mcp_answer(app.app, *app.state, 1, true, Json(1), std::nullopt), Error);
}

}  // namespace
}  // namespace zolvet::mcp
