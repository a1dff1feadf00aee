/*
 * Checks the JSON a client gets when it asks about a run, and how long output is shortened for it.
 * run_state_answer turns each run state into an object with a status, and truncate_command_output
 * limits a stream to 16,384 characters. The dumps are compared as text, so key order counts as
 * well as values.
 */
#include "mcp/guard/result_answer.h"

#include <gtest/gtest.h>

namespace zolvet::mcp::guard {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Waiting for approval and already running give the same answer, so a client polls on without
// learning which one it is.
TEST(ResultAnswer, PendingStatesAnswerTheSame) {
    const char* pending = R"({"status":"pending","pollAfterSeconds":5})";
    EXPECT_EQ(run_state_answer(AwaitingApproval{}).dump(), pending);
    EXPECT_EQ(run_state_answer(RunningCommand{}).dump(), pending);
    EXPECT_EQ(run_state_answer(RefusedCommand{"timeout"}).dump(), R"({"status":"refused","reason":"timeout"})");
    EXPECT_EQ(run_state_answer(FailedCommand{"execution_failed"}).dump(),
              R"({"status":"failed","reason":"execution_failed"})");
}

TEST(ResultAnswer, CutsEachStreamByCharacters) {
    auto [exact, exact_cut] = truncate_command_output(repeat("a", 16'384));
    EXPECT_FALSE(exact_cut);
    EXPECT_EQ(exact.size(), 16'384u);
    // This is 49,152 bytes but exactly 16,384 characters, so a limit counted in bytes would
    // wrongly cut it.
    auto [wide, wide_cut] = truncate_command_output(repeat("\xe2\x82\xac", 16'384));  // three bytes each
    EXPECT_FALSE(wide_cut);
    EXPECT_EQ(wide.size(), 3u * 16'384);

    // 10,922 + 1 + 5,462 is 16,385, one over the limit. The head and tail that are kept add up to
    // 16,384, so exactly the x is dropped.
    std::string longer = repeat("h", 10'922) + "x" + repeat("t", 5'462);
    auto [text, cut] = truncate_command_output(longer);
    EXPECT_TRUE(cut);
    EXPECT_EQ(text, repeat("h", 10'922) +
                        "\n\n\xe2\x80\xa6 [1 characters omitted \xe2\x80\x94 the full output is in Zolvet's terminal "
                        "tab] \xe2\x80\xa6\n\n" +
                        repeat("t", 5'462));
    // The notice is longer than the single character it replaces, so a cut text can outgrow its
    // input.
    EXPECT_GT(text.size(), longer.size());
}

TEST(ResultAnswer, CompletedCarriesTheCutFlags) {
    struct Case {
        CommandOutput output;
        bool truncated;
    };
    // The flag is set by a cut in either stream or by the runner's own flag, as the third row
    // shows with nothing to cut.
    const Case cases[] = {
        {{"", "", 0, false}, false},
        {{"short", repeat("e", 16'385), 1, false}, true},
        {{"short", "", 0, true}, true},
        {{"", "", -9, false}, false},
    };
    for (const Case& c : cases) {
        Json answer = run_state_answer(CompletedCommand{c.output});
        EXPECT_EQ(answer["status"], "completed");
        EXPECT_EQ(answer["exitCode"].get<std::int64_t>(), c.output.exit_code);
        EXPECT_EQ(answer["outputTruncated"], c.truncated);
        // Status comes first, although exitCode would lead in alphabetical order.
        EXPECT_EQ(answer.begin().key(), "status");
        EXPECT_EQ(answer["stdout"], c.output.stdout_text.substr(0, 16'384));
    }
}

}  // namespace
}  // namespace zolvet::mcp::guard
