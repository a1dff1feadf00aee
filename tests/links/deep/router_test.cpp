/*
 * Checks how links get to their events through the different entry points: a single link, the
 * arguments of a second start, a JSON list of URLs and the program's own launch arguments. The
 * tests run on a LinkTestApp and judge by what its recorder holds; reading it also empties it, so
 * the next check sees new events only. Start links behave differently from the rest: content links
 * are queued during the call, while the others are emitted later by tasks on the runtime.
 */
#include "links/deep/router.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/app.h"
#include "links/content/test_app.h"

namespace zolvet::deep_link {
namespace {

using Names = std::vector<std::string>;

TEST(RouteLink, EmitsEveryMatchInTheFixedOrder) {
    testing::LinkTestApp t;
    route_link(t.app, "zolvet://share/abc%20def");
    auto recorded = t.recorder.take();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].name, "share-link-opened");
    EXPECT_EQ(recorded[0].payload, "abc def");

    route_link(t.app, "zolvet://reset-password/?token=t1&email=a%40b.c");
    recorded = t.recorder.take();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(to_compact(recorded[0].payload), R"({"token":"t1","email":"a@b.c"})");

    route_link(t.app, "zolvet://documents/personal/d1");
    EXPECT_EQ(t.names(), (Names{"content-link-pending"}));

    route_link(t.app, "zolvet://nothing/here");
    route_link(t.app, "/usr/bin/zolvet");
    EXPECT_EQ(t.names(), Names{});
}

TEST(RouteSecondStart, RoutesEveryArgument) {
    testing::LinkTestApp t;
    // "share/abc" is routed without a scheme here, whereas start_links below leaves such an
    // argument out. The program path and the flag match no link form and so emit nothing.
    route_second_start(t.app, {"/usr/bin/zolvet", "share/abc", "zolvet://join-team?token=x", "--autostart"});
    EXPECT_EQ(t.names(), (Names{"share-link-opened", "team-invite-opened"}));
    route_second_start(t.app, {"/usr/bin/zolvet", "--autostart"});
    EXPECT_EQ(t.names(), Names{});
}

TEST(HandleDeepLinkUrls, RoutesEveryUrlAndIgnoresAMalformedPayload) {
    testing::LinkTestApp t;
    handle_deep_link_urls(t.app, Json::parse(R"(["zolvet://network/n1", "zolvet://boards/personal/b1"])"));
    EXPECT_EQ(t.names(), (Names{"network-link-opened", "content-link-pending"}));
    handle_deep_link_urls(t.app, Json::parse(R"({"url": "zolvet://share/a"})"));
    // One entry that is not a string voids the whole list, so the valid link in front of it must
    // not be routed either.
    handle_deep_link_urls(t.app, Json::parse(R"(["zolvet://share/a", 1])"));
    EXPECT_EQ(t.names(), Names{});
}

TEST(StartLinks, OnlyTheProgramsOwnLinksAfterTheProgramPath) {
    // The first argument is skipped even though it looks like a link, because that place belongs
    // to the program path. "share/b" is left out for want of a scheme, and both schemes of the
    // program count.
    EXPECT_EQ(start_links({"zolvet://share/self", "--autostart", "zolvet://share/a", "share/b", "zolvet-e2e://boards/personal/b",
                           "https://example.invalid/"}),
              (Names{"zolvet://share/a", "zolvet-e2e://boards/personal/b"}));
    // With no arguments there is no program path to skip, and the result must simply be empty.
    EXPECT_EQ(start_links({}), Names{});
}

TEST(RouteStartLinks, QueuesContentAtOnceAndEmitsTheRestAfterTheDelay) {
    testing::LinkTestApp t;
    t.app.set_launch_args({"/usr/bin/zolvet", "zolvet://documents/personal/d1", "zolvet://share/s1",
                           "zolvet://auth/callback?handoff=h&state=s", "zolvet://unknown"});
    // Taken before the call, so that the measured gap can't come out shorter than the real delay.
    auto routed_at = std::chrono::steady_clock::now();
    route_start_links(t.app);
    // The content link is queued (and announced) during the call, before any other event.
    EXPECT_EQ(t.pending().size(), 1u);
    // Three events from four links: reading the inbox above left the announcement in the recorder,
    // and the unknown link adds none.
    auto recorded = t.recorder.wait_for(3);
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].name, "content-link-pending");
    // Two router tasks, one per matching link; each emits after its delay
    // (a lower bound only: a slow machine may emit later, never earlier).
    Names delayed = {recorded[1].name, recorded[2].name};
    // The two tasks may finish in either order, so the names are sorted before they are compared.
    std::sort(delayed.begin(), delayed.end());
    EXPECT_EQ(delayed, (Names{"github-oauth-callback", "share-link-opened"}));
    for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(recorded[i].at - routed_at, kStartLinkDelay);
}

TEST(RouteStartLinks, ShutdownWaitsForPendingRouterTasks) {
    testing::LinkTestApp t;
    t.app.set_launch_args({"/usr/bin/zolvet", "zolvet://share/s1"});
    route_start_links(t.app, std::chrono::milliseconds(50));
    // The event is read without waiting, so shutdown must not return before the delayed task has
    // emitted. The destructor of LinkTestApp calls shutdown again, which therefore has to allow a
    // second call.
    t.runtime.shutdown();
    EXPECT_EQ(t.names(), Names{"share-link-opened"});
}

}  // namespace
}  // namespace zolvet::deep_link
