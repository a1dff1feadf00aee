/*
 * Checks the mail catcher around its listener: the bounds of the keep setting, when the end of a
 * listener leads to a status event, and what commands do once the state is poisoned. Failing
 * listeners are produced by injecting accept failures before the catcher is started. The results
 * are then read in two places, the recorded events and the JSON that the commands return.
 */
#include "mail_catcher/catcher.h"

#include <gtest/gtest.h>

#include "mail_catcher/test_app.h"
#include "support/test_support.h"

namespace zolvet::mail_catcher {
namespace {

using testing::TestApp;

TEST(ClampKeep, FiftyToFiveThousand) {
    // The last row is the largest 32-bit value, which must end at the upper bound and not wrap
    // round to a small number.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 50}, {10, 50}, {50, 50}, {51, 51}, {5000, 5000}, {5001, 5000}, {4294967295u, 5000}};
    for (auto [keep, stored] : cases) EXPECT_EQ(clamp_keep(keep), stored) << keep;
}

TEST(MailStatusEvent, OnlyForTheCurrentListenerAndWithCountsZero) {
    TestApp t;
    MailCatcherState state(t.app);
    {
        // The inner block releases the lock before the calls below, which work on the same state.
        auto fields = state.lock();
        fields->running = true;
        fields->port = 2525;
        fields->generation = 7;
    }
    emit_mail_status_event(t.app, state, 7, std::nullopt);  // told to stop: nothing to say
    // The state is at generation 7, so a report from generation 6 must neither emit nor mark the
    // newer listener as stopped.
    emit_mail_status_event(t.app, state, 6, "accept failed 20 times in a row: x");  // an old listener
    EXPECT_TRUE(t.recorder.events().empty());
    EXPECT_TRUE(state.lock()->running);

    emit_mail_status_event(t.app, state, 7, "accept failed 20 times in a row: x");
    auto events = t.recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "mailcatcher:status");
    // The port was 2525 and is null now, since nothing listens any more.
    EXPECT_EQ(to_compact(events[0].second),
              R"({"running":false,"port":null,"host":"127.0.0.1","count":0,"unread":0,)"
              R"("lastError":"accept failed 20 times in a row: x"})");

    state.poison_for_test();
    emit_mail_status_event(t.app, state, 7, "again");
    // Still the one event from before: reading events() does not empty this recorder, and on a
    // poisoned state the report is dropped without an error.
    EXPECT_EQ(t.recorder.events().size(), 1u);
}

TEST(MailCatcherStart, AcceptFailuresStopTheCatcherWithOneEvent) {
    TestApp t;
    auto state = std::make_shared<MailCatcherState>(t.app);
    SmtpListener::inject_accept_failures_for_test(20);
    Json started = t.run(mail_catcher_start(t.app, state, 0));
    // The start itself succeeds, because the injected failures hit the accept loop and not the
    // start. The caller learns of the stop from the event.
    EXPECT_TRUE(started["running"].get<bool>());
    auto events = t.recorder.wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second["lastError"], "accept failed 20 times in a row: Too many open files");
    // The error outlives the event, so a caller who missed it can still get the reason from the
    // status.
    Json status = t.run(mail_catcher_status(t.app, *state));
    EXPECT_FALSE(status["running"].get<bool>());
    EXPECT_EQ(status["lastError"], "accept failed 20 times in a row: Too many open files");
}

TEST(MailCatcherStart, AStopBeforeTheLastFailureSuppressesTheEvent) {
    TestApp t;
    auto state = std::make_shared<MailCatcherState>(t.app);
    SmtpListener::inject_accept_failures_for_test(20);
    t.run(mail_catcher_start(t.app, state, 0));
    Json stopped = t.run(mail_catcher_stop(t.app, *state));
    // The loop may have ended with some failures unused. The count is set on the class, not on one
    // listener, so it is put back to zero for whatever starts next.
    SmtpListener::inject_accept_failures_for_test(0);
    // stop() returned after the loop ended, so no report can follow.
    EXPECT_TRUE(t.recorder.events().empty());
    EXPECT_TRUE(stopped["lastError"].is_null());
}

TEST(MailCatcherState, PoisonedStateFailsEveryCommand) {
    TestApp t;
    auto state = std::make_shared<MailCatcherState>(t.app);
    state->poison_for_test();
    EXPECT_EQ(test::error_of([&] { t.run(mail_catcher_status(t.app, *state)); }), "mail catcher state poisoned");
    EXPECT_EQ(test::error_of([&] { t.run(mail_catcher_start(t.app, state, 0)); }), "mail catcher state poisoned");
    EXPECT_EQ(test::error_of([&] { t.run(mail_catcher_clear(t.app, *state)); }), "mail catcher state poisoned");
}

}  // namespace
}  // namespace zolvet::mail_catcher
