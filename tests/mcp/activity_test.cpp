/*
 * Checks the record of recent tool calls, the stamps for accepted and rejected agent contact, the
 * lookup of agent token hashes and the JSON of error responses. Entries are added either through
 * the McpActivity object or directly to a plain ActivityRecord. Tests that read the shared record
 * hold the guard from lock() while they look at it, and a poisoned record makes lock() throw.
 */
#include "mcp/activity.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "mcp/errors.h"
#include "support/test_support.h"
#include "terminal/mcp_tokens.h"

namespace zolvet::mcp {
namespace {

TEST(McpActivity, RingKeepsTheNewestTwentyOldestFirst) {
    McpActivity activity;
    auto before = static_cast<std::uint64_t>(now_ms());
    // One call more than the ring holds, so tool0 is pushed out. Odd numbers are refused with a
    // reason and even ones allowed without, which gives tool1 a reason and tool20 a null.
    for (int i = 0; i < 21; ++i) {
        record_mcp_activity(activity, "tool" + std::to_string(i), i % 2 == 0,
                            i % 2 == 0 ? std::nullopt : std::optional<std::string_view>("rate_limited"));
    }
    auto guard = activity.lock();
    ASSERT_EQ(guard->entries.size(), 20u);
    EXPECT_EQ(guard->entries.front().tool, "tool1");
    EXPECT_EQ(guard->entries.back().tool, "tool20");
    EXPECT_GE(guard->entries.front().at, before);
    // The time differs on each run, so the JSON is checked in two pieces around its value.
    EXPECT_EQ(to_compact(activity_entry_json(guard->entries.front())).substr(0, 6), R"({"at":)");
    auto json = activity_entry_json(guard->entries.front());
    EXPECT_EQ(to_compact(json).substr(to_compact(json).find(",\"tool\"")),
              R"(,"tool":"tool1","allowed":false,"reason":"rate_limited"})");
    EXPECT_TRUE(activity_entry_json(guard->entries.back())["reason"].is_null());
}

TEST(McpActivity, ToolNamesAreCutByCharacters) {
    ActivityRecord record;
    push_activity_entry(record, std::string(200, 'x'), true, std::nullopt);
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "\u20ac";  // three bytes each
    push_activity_entry(record, wide, true, std::nullopt);
    EXPECT_EQ(record.entries[0].tool, std::string(128, 'x'));
    // The name is 390 bytes long and is cut to 128 characters, or 384 bytes. A cut at 128 bytes
    // would keep 42 whole characters and split the next one.
    EXPECT_EQ(record.entries[1].tool, wide.substr(0, 128 * 3));
}

TEST(McpActivity, ContactStampsAndPoisonedRecord) {
    McpActivity activity;
    {
        // The inner block releases this guard before the lock is asked for again below.
        auto guard = activity.lock();
        auto at = stamp_agent_contact(*guard, false);
        EXPECT_EQ(guard->last_rejected_at, at);
        EXPECT_EQ(guard->last_agent_at, std::nullopt);
        // Each kind of contact has its own stamp, so an accepted one must leave the rejected time
        // alone.
        stamp_agent_contact(*guard, true);
        EXPECT_TRUE(guard->last_agent_at.has_value());
        EXPECT_EQ(guard->last_rejected_at, at);
    }
    activity.poison_for_test();
    record_mcp_activity(activity, "t", true, std::nullopt);  // does nothing, does not throw
    EXPECT_EQ(zolvet::test::error_of([&] { activity.lock(); }), "activity lock poisoned");
}

TEST(McpActivity, AgentTokenHashesAreComparedInFull) {
    terminal::TerminalTokenRegistry tokens;
    std::string a = terminal::hash_mcp_token("a");
    std::string b = terminal::hash_mcp_token("b");
    EXPECT_FALSE(has_agent_token_hash(tokens, a));
    EXPECT_FALSE(has_agent_token_hash(tokens, ""));
    tokens.insert(a, "t1");
    tokens.insert(b, "t2");
    EXPECT_TRUE(has_agent_token_hash(tokens, a));
    EXPECT_TRUE(has_agent_token_hash(tokens, b));
    // A hash that is one character short or long must fail, so a matching prefix is not enough.
    EXPECT_FALSE(has_agent_token_hash(tokens, a.substr(0, 63)));
    EXPECT_FALSE(has_agent_token_hash(tokens, a + "0"));
    std::string near = a;
    // Changes only the last character, to one that surely differs, so a comparison that stopped
    // early would wrongly match.
    near.back() = near.back() == '0' ? '1' : '0';
    EXPECT_FALSE(has_agent_token_hash(tokens, near));
    int visited = 0;
    tokens.visit_hashes([&](const std::string&) { ++visited; });
    EXPECT_EQ(visited, 2);
}

TEST(McpActivity, ErrorResponsesCarryDataOnlyWhenGiven) {
    EXPECT_EQ(to_compact(mcp_error_response(Json(7), kUnknownTool)),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Unknown tool"}})");
    // Passing a JSON null as data is not the same as passing none: the key appears with null,
    // whereas the call above leaves it out.
    EXPECT_EQ(to_compact(mcp_error_response(nullptr, kParseError, Json(nullptr))),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":null}})");
    EXPECT_EQ(to_compact(mcp_error_response("x", 1002, "No subscription stream is available", Json::parse("[1]"))),
              R"({"jsonrpc":"2.0","id":"x","error":{"code":1002,"message":"No subscription stream is available","data":[1]}})");
    EXPECT_EQ(kUnsupportedProtocolVersion.code, -32022);
}

}  // namespace
}  // namespace zolvet::mcp
