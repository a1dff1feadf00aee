/*
 * Checks the limits on tool calls per window of 60 seconds, first on the limiter itself and then
 * through the object that dispatch uses. Each call is counted in every window it belongs to, and
 * the verdict names the bucket that refused it and the whole seconds to wait. The fixture's clock
 * stands still unless a test moves it, so counts and waiting times are exact. Only the last test
 * goes without that clock and checks the waiting time by its upper bound.
 */
#include "mcp/rate_limit.h"

#include "mcp/dispatch/rate_limit_seam.h"

#include <gtest/gtest.h>

#include <limits>

namespace zolvet::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A limiter on a clock the test moves by hand.
struct Fixture {
    // Declared before the limiter, because the clock function below reads it and members are built
    // in this order. The limiter's windows open at this instant, before any call.
    Clock::time_point now = Clock::time_point(1000s);
    // The function holds the address of this fixture, so a fixture must not be copied or moved.
    RateLimiter limiter{[this] { return now; }};

    RateLimiter::Verdict read() { return limiter.check(0, false, false); }
    RateLimiter::Verdict write() { return limiter.check(0, true, false); }
    // A destructive call is passed as a write too, so it fills the write window along with its
    // own.
    RateLimiter::Verdict destroy() { return limiter.check(1, true, true); }
    RateLimiter::Verdict poll() { return limiter.check(kTerminalSurfaceCode, false, false); }
};

TEST(RateLimit, BucketNames) {
    EXPECT_EQ(rate_bucket_name(RateBucket::Any), "any");
    EXPECT_EQ(rate_bucket_name(RateBucket::Read), "read");
    EXPECT_EQ(rate_bucket_name(RateBucket::Write), "write");
    EXPECT_EQ(rate_bucket_name(RateBucket::Destructive), "destructive");
    EXPECT_EQ(rate_bucket_name(RateBucket::TerminalPoll), "terminal_poll");
    EXPECT_EQ(rate_bucket_name(RateBucket::Allowed), std::nullopt);
}

TEST(RateLimit, EachBucketRefusesTheFirstCallPastItsLimit) {
    struct Case {
        const char* name;
        int calls_allowed;
        // A pointer to one of the fixture's methods, so that a single loop can drive all four
        // kinds of call.
        RateLimiter::Verdict (Fixture::*call)();
        RateBucket refused_by;
    };
    const Case cases[] = {
        // Read is reported before any, though both are at 241.
        {"241st read", 240, &Fixture::read, RateBucket::Read},
        {"61st write", 60, &Fixture::write, RateBucket::Write},
        // The write window holds only 11 here.
        {"11th destructive", 10, &Fixture::destroy, RateBucket::Destructive},
        {"61st terminal poll", 60, &Fixture::poll, RateBucket::TerminalPoll},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (int i = 0; i < c.calls_allowed; ++i) {
            // The small steps put the calls at different instants within one window. For 240 reads
            // they add up to only 240 ms.
            f.now += 1ms;
            ASSERT_EQ((f.*c.call)().bucket, RateBucket::Allowed) << "call " << i + 1;
        }
        f.now += 7s;
        auto refused = (f.*c.call)();
        EXPECT_EQ(refused.bucket, c.refused_by);
        // For reads, 240 ms and 7 s have passed, which is 7 whole seconds, and 60 - 7 = 53. In the
        // shorter cases the sum is also below 8 s, so the answer is the same.
        EXPECT_EQ(refused.retry_after_seconds, 53u);
    }
}

TEST(RateLimit, PollsCountInReadAndAnyToo) {
    Fixture f;
    // The last of the 61 polls is over its own limit of 60, yet it is counted in the read and any
    // windows as well.
    for (int i = 0; i < 61; ++i) f.poll();
    EXPECT_EQ(f.limiter.window_for_test(RateBucket::TerminalPoll).count, 61u);
    EXPECT_EQ(f.limiter.window_for_test(RateBucket::Read).count, 61u);
    EXPECT_EQ(f.limiter.window_for_test(RateBucket::Any).count, 61u);
    EXPECT_EQ(f.limiter.window_for_test(RateBucket::Write).count, 0u);
    // A terminal tool that writes is no poll.
    f.limiter.check(kTerminalSurfaceCode, true, true);
    EXPECT_EQ(f.limiter.window_for_test(RateBucket::TerminalPoll).count, 61u);
    EXPECT_EQ(f.limiter.window_for_test(RateBucket::Destructive).count, 1u);
}

TEST(RateLimit, ReadsAndWritesTogetherFillAny) {
    Fixture f;
    // 200 reads and 40 writes stay below their own limits of 240 and 60 but together reach the 240
    // of the any window.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(f.read().bucket, RateBucket::Allowed);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(f.write().bucket, RateBucket::Allowed);
    EXPECT_EQ(f.write().bucket, RateBucket::Any);  // the 241st call; write holds 41
}

TEST(RateLimit, RefusedCallsStillCountUntilTheWindowRestarts) {
    Fixture f;
    for (int i = 0; i < 10; ++i) f.destroy();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.destroy().bucket, RateBucket::Destructive);
    EXPECT_EQ(f.limiter.window_for_test(RateBucket::Destructive).count, 15u);
    // A call refused as destructive is counted as a write too: 10 allowed and 5 refused make 15 in
    // both windows.
    EXPECT_EQ(f.limiter.window_for_test(RateBucket::Write).count, 15u);

    f.now += 59s + 999ms;  // still 59 whole seconds
    auto refused = f.destroy();
    EXPECT_EQ(refused.bucket, RateBucket::Destructive);
    // The part of a second is dropped, so 59.999 s counts as 59 and 60 - 59 = 1 is left. While a
    // window is running the wait therefore does not fall to 0.
    EXPECT_EQ(refused.retry_after_seconds, 1u);

    f.now += 1ms;  // 60 s since the window began: it restarts on this call
    EXPECT_EQ(f.destroy().bucket, RateBucket::Allowed);
    // The count starts over with this call as the first. Refused calls do not lengthen a window,
    // or this one would still be closed.
    EXPECT_EQ(f.limiter.window_for_test(RateBucket::Destructive).count, 1u);
    EXPECT_EQ(f.limiter.window_for_test(RateBucket::Destructive).start, f.now);
}

TEST(RateLimit, AWindowThatRestartedOnThisCallAnswersSixtySeconds) {
    Fixture f;
    for (int i = 0; i < 240; ++i) f.read();
    f.now += 61s;
    // The read and any windows restart; fill read again at one instant.
    for (int i = 0; i < 240; ++i) ASSERT_EQ(f.read().bucket, RateBucket::Allowed);
    auto refused = f.read();
    EXPECT_EQ(refused.bucket, RateBucket::Read);
    // The windows restarted at the first read after the jump and the clock has not moved since, so
    // the full 60 seconds are left.
    EXPECT_EQ(refused.retry_after_seconds, 60u);
}

TEST(RateLimit, ResetEmptiesEveryWindow) {
    Fixture f;
    for (int i = 0; i < 11; ++i) f.destroy();
    f.now += 5s;
    f.limiter.reset();
    for (RateBucket b : {RateBucket::Any, RateBucket::Read, RateBucket::Write, RateBucket::Destructive,
                         RateBucket::TerminalPoll}) {
        EXPECT_EQ(f.limiter.window_for_test(b).count, 0u);
        // Windows that had no calls also get the present time as their start, not only those that
        // were in use.
        EXPECT_EQ(f.limiter.window_for_test(b).start, f.now);
    }
    EXPECT_EQ(f.destroy().bucket, RateBucket::Allowed);
}

TEST(RateLimit, AClockBehindTheWindowCountsAsNoTimePassed) {
    Fixture f;
    // The windows opened at 1000 s and the clock now shows 970 s. The difference of -30 s counts
    // as 0, so the windows go on filling and the wait is 60, not 90.
    f.now -= 30s;
    for (int i = 0; i < 10; ++i) f.destroy();
    auto refused = f.destroy();
    EXPECT_EQ(refused.bucket, RateBucket::Destructive);
    EXPECT_EQ(refused.retry_after_seconds, 60u);
}

TEST(RateLimit, DispatchsLimiterNamesTheRefusingBucket) {
    auto limiter = make_tool_rate_limiter();
    for (int i = 0; i < 60; ++i) ASSERT_EQ(limiter->check(McpSurface::Terminal, false, false), std::nullopt);
    auto refused = limiter->check(McpSurface::Terminal, false, false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->bucket, "terminal_poll");
    // No clock is passed in here, so the exact wait depends on how long the loop took.
    EXPECT_LE(refused->retry_after_seconds, 60u);
    // A tool of no surface of its own is no terminal poll.
    EXPECT_EQ(limiter->check(std::nullopt, false, false), std::nullopt);
    limiter->reset();
    EXPECT_EQ(limiter->check(McpSurface::Terminal, false, false), std::nullopt);
}

}  // namespace
}  // namespace zolvet::mcp
