/*
 * Covers three parts that lock a vault unasked: the idle check, the dispatch of system lock
 * signals, and the stored triggers that say which signals count. Idle time is measured on a steady
 * clock that the test moves by hand. For a signal, the gate is asked first and the handler runs
 * only if the gate allows it; exceptions from either one end inside dispatch.
 */
#include "vault/session/lock_services.h"

#include <gtest/gtest.h>

#include "vault/session/meta.h"
#include "vault/session/settings.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

using namespace std::chrono_literals;
using platform::LockSignal;

// The clock functions keep a pointer to this object, so it must outlive the VaultState built from
// it and stay where it is. Moving `now` moves the state's steady time.
struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    VaultClock clock() {
        return VaultClock{[] { return std::uint64_t{1'800'000'000}; }, [this] { return now; }};
    }
};

TEST(IdleLock, LocksAtExactlyTheTimeoutAndNeverWithoutOne) {
    FakeClock fake;
    VaultState state(fake.clock());
    {
        // Scoped so that the guard is released before lock_if_idle needs the lock.
        auto s = state.lock();
        install_data_key(*s, test_key());
        s->note_activity();
        s->lock_timeout = 60s;
    }
    // Idle for 60 s less 1 ns stays open; one more nanosecond reaches the timeout and locks.
    fake.now += 60s - 1ns;
    EXPECT_FALSE(lock_if_idle(state));
    fake.now += 1ns;
    std::uint64_t generation = state.lock()->generation;
    EXPECT_TRUE(lock_if_idle(state));
    EXPECT_FALSE(state.lock()->unlocked());
    EXPECT_EQ(state.lock()->generation, generation + 1);
    EXPECT_FALSE(lock_if_idle(state));  // already locked: nothing to report

    install_data_key(*state.lock(), test_key());
    state.lock()->lock_timeout.reset();
    fake.now += 10000h;
    EXPECT_FALSE(lock_if_idle(state));

    // Activity later than now counts as no idle time.
    state.lock()->lock_timeout = 1s;
    state.lock()->last_activity = fake.now + 1h;
    EXPECT_FALSE(lock_if_idle(state));

    state.poison_for_test();
    EXPECT_FALSE(lock_if_idle(state));  // skipped silently
}

TEST(LockRegistry, GateDecidesPerSignalAndFailuresStayInside) {
    LockSignalRegistry registry;
    registry.dispatch(LockSignal::Suspend);  // not installed: nothing happens

    std::vector<LockSignal> handled;
    LockTriggers triggers{true, false};
    bool gate_throws = false;
    bool handler_throws = false;
    ASSERT_TRUE(registry.install(
        [&](LockSignal s) {
            if (handler_throws) throw std::runtime_error("boom");
            handled.push_back(s);
        },
        [&] {
            if (gate_throws) throw Error("unreadable");
            return triggers;
        }));
    // The first install stays in force: this handler would fail the test if a dispatch reached it.
    EXPECT_FALSE(registry.install([](LockSignal) { FAIL(); }, [] { return LockTriggers{}; }));

    registry.dispatch(LockSignal::ScreenLock);  // lockOnScreenLock false
    registry.dispatch(LockSignal::Suspend);
    // The gate is asked on each dispatch, so the change holds for the next signal without a new
    // install.
    triggers = {false, true};
    registry.dispatch(LockSignal::Suspend);
    registry.dispatch(LockSignal::ScreenLock);
    // A gate that throws lets nothing through, so this signal is missing from `handled`.
    gate_throws = true;
    registry.dispatch(LockSignal::ScreenLock);
    gate_throws = false;
    handler_throws = true;
    registry.dispatch(LockSignal::ScreenLock);
    handler_throws = false;
    registry.dispatch(LockSignal::ScreenLock);  // still handled after a failure
    EXPECT_EQ(handled, (std::vector<LockSignal>{LockSignal::Suspend, LockSignal::ScreenLock, LockSignal::ScreenLock}));
}

class LockTriggersTest : public VaultDbTest {};

TEST_F(LockTriggersTest, DefaultsWithoutARowStoredValuesWithOneAndBothWhenUnreadable) {
    LockTriggers t = read_lock_triggers(db_);
    EXPECT_TRUE(t.on_suspend && t.on_screen_lock);
    VaultMetaRow row = meta_row(std::nullopt);
    row.settings_extra = R"({"lockOnSuspend":false,"lockOnScreenLock":true})";
    with_conn([&](sync::Connection& c) { insert_vault_meta(c, row); });
    t = read_lock_triggers(db_);
    EXPECT_FALSE(t.on_suspend);
    EXPECT_TRUE(t.on_screen_lock);

    // With the table gone the read fails, and both triggers count as on, so a failed read does not
    // turn locking off.
    conn().execute("DROP TABLE vault_meta");
    t = read_lock_triggers(db_);
    EXPECT_TRUE(t.on_suspend && t.on_screen_lock);
}

}  // namespace
}  // namespace zolvet::vault::test
