/*
 * Records more tool calls than the activity list keeps, reads them back as JSON with the newest
 * first, and checks that a poisoned lock is reported as an error.
 */
#include "mcp/server_commands.h"

#include <gtest/gtest.h>

#include "mcp/activity.h"
#include "support/test_support.h"

namespace zolvet::mcp {
namespace {

TEST(McpActivityCommand, ListsTheNewestTwentyNewestFirst) {
    McpActivity activity;
    // With 21 records and room for 20, "tool1" drops out. Odd numbers are refused calls with a
    // reason, even ones are allowed without.
    for (int i = 1; i <= 21; ++i) {
        record_mcp_activity(activity, "tool" + std::to_string(i), i % 2 == 0,
                            i % 2 == 0 ? std::nullopt : std::optional<std::string_view>("rate_limited"));
    }
    Json list = activity_newest_first(activity);
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front()["tool"], "tool21");
    EXPECT_EQ(list.back()["tool"], "tool2");
    EXPECT_EQ(list.front()["reason"], "rate_limited");
    EXPECT_EQ(list.front()["allowed"], false);
    EXPECT_TRUE(list[1]["reason"].is_null());
    std::vector<std::string> keys;
    for (auto& [k, v] : list.front().items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "tool", "allowed", "reason"}));
    // Equal times are accepted because records made this quickly can share a timestamp.
    EXPECT_GE(list.front()["at"].get<std::uint64_t>(), list.back()["at"].get<std::uint64_t>());

    activity.poison_for_test();
    EXPECT_EQ(zolvet::test::error_of([&] { activity_newest_first(activity); }), "activity lock poisoned");
}

}  // namespace
}  // namespace zolvet::mcp
