/*
 * Checks when the vault's lock hooks run and what they find. Forgetting the key while the session
 * is held only makes the hooks due; they run after the holder lets go, whether it returned or
 * threw. Hooks are registered by name and not on a VaultState, so each test has to take its own
 * out again.
 */
#include "vault/session/lock_hooks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vault/session/lock_services.h"
#include "vault/session/session_ops.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

using namespace std::chrono_literals;

// Every road that locks the vault runs the hooks, once, after the session's
// lock is free: a hook that takes the vault's lock itself gets it at once.
TEST(VaultLockHooks, EveryLockRoadRunsThemOnceTheVaultIsFree) {
    VaultState state;
    std::vector<std::string> seen;
    // Uses try_lock because a plain lock could hang the test if the hook ran while the vault was
    // held; here that case is recorded as `held`.
    add_vault_lock_hook("test-probe", [&] {
        std::optional<VaultState::Guard> guard = state.try_lock();
        seen.push_back(guard ? ((*guard)->unlocked() ? "unlocked" : "locked") : "held");
    });
    struct Road {
        const char* name;
        std::function<void()> lock;
    };
    const Road roads[] = {
        {"the lock command", [&] { vault_lock_body(state); }},
        {"the idle lock", [&] {
             // The guard ends with this statement, so lock_if_idle can take the lock. With a
             // timeout of zero no wait is needed.
             state.lock()->lock_timeout = 0s;
             EXPECT_TRUE(lock_if_idle(state));
         }},
        {"a forget under a longer hold", [&] {
             with_vault_state(state, [](VaultSession& session) {
                 forget_vault_key(session);
                 session.note_activity();
             });
         }},
        {"a forget whose holder then fails", [&] {
             EXPECT_THROW(with_vault_state(state,
                                           [](VaultSession& session) {
                                               forget_vault_key(session);
                                               throw Error("after the forget");
                                           }),
                          Error);
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        install_data_key(*state.lock(), test_key());
        // Cleared after the install, so only what the road itself causes is counted.
        seen.clear();
        road.lock();
        EXPECT_EQ(seen, std::vector<std::string>{"locked"});
        // Holding the session without a forget runs nothing.
        state.lock()->note_activity();
        EXPECT_EQ(seen.size(), 1u);
    }
    // The probe refers to locals of this test, so it must not outlive them.
    add_vault_lock_hook("test-probe", nullptr);
}

TEST(VaultLockHooks, AFailingHookKeepsTheOthersAndTheLock) {
    VaultState state;
    int ran = 0;
    add_vault_lock_hook("test-failing", [] { throw std::runtime_error("broken family"); });
    add_vault_lock_hook("test-after", [&] { ++ran; });
    install_data_key(*state.lock(), test_key());
    vault_lock_body(state);
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(state.lock()->unlocked());
    add_vault_lock_hook("test-failing", nullptr);
    add_vault_lock_hook("test-after", nullptr);
}

}  // namespace
}  // namespace zolvet::vault::test
