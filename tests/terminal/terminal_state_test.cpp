/*
 * Drives TerminalState with a stand-alone shell command, covering size limits, unknown ids and a
 * state whose lock is poisoned.
 */
#include "terminal/terminal_state.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zolvet::terminal {
namespace {

// Ignores its argument. The 300-second sleep outlasts the test, so a created session stays alive
// until close_all() ends it.
BuiltCommand sh(const std::string&) { return {{"/bin/sh", {"-c", "sleep 300"}, {}, std::nullopt}, std::nullopt}; }

TEST(TerminalState, SizeDefaultsAndMinimums) {
    struct Case {
        std::optional<std::uint16_t> cols, rows;
        std::uint16_t want_cols, want_rows;
    };
    // A missing size takes the default 80 x 24, while a given one is raised to at least 20 x 5:
    // {19, 4} becomes 20 x 5, and 0 does not mean default.
    const Case cases[] = {
        {{}, {}, 80, 24}, {10, 2, 20, 5}, {19, 4, 20, 5}, {0, 0, 20, 5}, {65535, 65535, 65535, 65535}};
    for (const auto& c : cases) {
        auto size = terminal_size(c.cols, c.rows);
        EXPECT_EQ(size.cols, c.want_cols);
        EXPECT_EQ(size.rows, c.want_rows);
    }
}

TEST(TerminalState, AnUnknownIdLeavesTheStateUsable) {
    NullEmitter events;
    TerminalState state(events);
    EXPECT_EQ(test::error_of([&] { state.write("term-9", "x", [](auto) {}); }), "Terminal session not found: term-9");
    EXPECT_EQ(test::error_of([&] { state.resize("term-9", {}); }), "Terminal session not found: term-9");
    // The failed calls used up no id, so the first session is still term-1.
    EXPECT_EQ(state.create({}, false, &sh)["id"], "term-1");
    state.close_all();
}

TEST(TerminalState, PoisonedStateRefusesEveryCommandAndStopsNothing) {
    NullEmitter events;
    TerminalState state(events);
    // Created before the poisoning, so the later calls name a session that exists and fail on the
    // lock alone.
    state.create({}, true, &sh);
    state.poison_for_test();
    const std::string poisoned = "poisoned lock: another task failed inside";
    EXPECT_EQ(test::error_of([&] { state.create({}, false, &sh); }), poisoned);
    EXPECT_EQ(test::error_of([&] { state.write("term-1", "x", [](auto) {}); }), poisoned);
    EXPECT_EQ(test::error_of([&] { state.resize("term-1", {}); }), poisoned);
    EXPECT_EQ(test::error_of([&] { state.kill("term-1"); }), poisoned);
    EXPECT_EQ(state.stop_run_process_trees(), 0u);
    state.close_all();  // exit still ends the terminal
}

}  // namespace
}  // namespace zolvet::terminal
