/*
 * Exercises the vault's session state: its data key, the generation that moves on whenever a key
 * is installed or forgotten, the changes prepared under handles, and the lock around them. The
 * session functions run inside with_vault_state, which hands them the locked session. Tests that
 * depend on time move the clock in ClockedState by hand. Failures are compared as error codes,
 * with "<no error>" when nothing was thrown.
 */
#include "vault/session/vault_state.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zolvet::vault {
namespace {

using zolvet::test::error_of;

// A session whose wall clock the test moves.
struct ClockedState {
    std::uint64_t now = 1'000'000;
    // The wall clock captures this, so a ClockedState must stay where it was built: a copy would
    // go on reading the first object's now.
    VaultState state{VaultClock{[this] { return now; }, [] { return std::chrono::steady_clock::time_point{}; }}};
};

SecretBytes key_of(std::uint8_t fill) {
    SecretBytes key(32);
    for (auto& b : key.span()) b = std::byte{fill};
    return key;
}

// The bootstrap builder makes changes of every kind here and only the kind is overwritten, so each
// carries the vault id "v".
PreparedChange change_of(PreparedKind kind, const VaultClock& clock) {
    PreparedChange change = new_bootstrap_change(clock, "v", vault_core::VaultKdf{}, key_of(1));
    change.kind = kind;
    return change;
}

TEST(VaultState, StartsLockedWithTheDefaults) {
    VaultState state;
    auto guard = state.lock();
    EXPECT_FALSE(guard->unlocked());
    EXPECT_EQ(guard->generation, 0u);
    EXPECT_EQ(guard->lock_timeout, std::chrono::seconds(3600));
    EXPECT_TRUE(guard->prepared.empty());
}

TEST(VaultState, EveryInstallAndForgetBumpsTheGenerationAndDropsPreparedChanges) {
    ClockedState c;
    with_vault_state(c.state, [&](VaultSession& s) {
        insert_prepared_change(s, "h", change_of(PreparedKind::Bootstrap, s.clock));
        forget_vault_key(s);  // on a locked session
        EXPECT_EQ(s.generation, 1u);
        EXPECT_TRUE(s.prepared.empty());

        // Generation 1 is kept as an old holder's copy; the two installs below move the session to
        // 2 and then 3.
        std::uint64_t seen = s.generation;
        install_data_key(s, key_of(2));
        insert_prepared_change(s, "h", change_of(PreparedKind::Bootstrap, s.clock));
        install_data_key(s, key_of(3));
        EXPECT_EQ(s.generation, 3u);
        EXPECT_TRUE(s.prepared.empty());
        EXPECT_EQ(s.data_key->view()[0], std::byte{3});
        // A holder that copied the generation before a lock and an unlock is stale.
        EXPECT_EQ(error_of([&] { check_vault_generation(s, seen); }), "vault_locked");
        EXPECT_EQ(error_of([&] { check_vault_generation(s, s.generation); }), "<no error>");
    });
}

TEST(VaultState, APreparedChangeIsVoidAtItsDeadlineSecond) {
    ClockedState c;
    with_vault_state(c.state, [&](VaultSession& s) {
        insert_prepared_change(s, "h", change_of(PreparedKind::Bootstrap, s.clock));
        // Prepared at 1'000'000, the change outlives a prune at 1'000'599. At 1'000'600 the take
        // refuses it, though the test has not pruned again.
        c.now += 599;
        prune_prepared_changes(s);
        EXPECT_EQ(s.prepared.size(), 1u);
        c.now += 1;
        EXPECT_EQ(error_of([&] { take_prepared(s, "h", PreparedKind::Bootstrap); }), "handle_expired");
    });
}

TEST(VaultState, OneAtATimeKindsReplaceEachOtherBootstrapsAccumulate) {
    ClockedState c;
    with_vault_state(c.state, [&](VaultSession& s) {
        park_rekey_change(s, "r1", change_of(PreparedKind::Rekey, s.clock));
        park_rekey_change(s, "r2", change_of(PreparedKind::Rekey, s.clock));
        put_prepared(s, "b1", change_of(PreparedKind::Bootstrap, s.clock));
        put_prepared(s, "b2", change_of(PreparedKind::Bootstrap, s.clock));
        put_prepared(s, "m1", change_of(PreparedKind::SetMaster, s.clock));
        put_prepared(s, "m2", change_of(PreparedKind::SetMaster, s.clock));
        std::vector<std::string> handles;
        for (const auto& [handle, change] : s.prepared) handles.push_back(handle);
        // Rekey and SetMaster each keep their latest change and leave other kinds alone. The
        // handles come out sorted, not in insertion order: r2 went in before b1.
        EXPECT_EQ(handles, (std::vector<std::string>{"b1", "b2", "m2", "r2"}));
    });
}

TEST(VaultState, TakingSpendsTheHandleEvenForTheWrongKind) {
    ClockedState c;
    with_vault_state(c.state, [&](VaultSession& s) {
        put_prepared(s, "m", change_of(PreparedKind::SetMaster, s.clock));
        // A wrong kind gets the same code as an expired handle, and the caller can't try again
        // with the right one.
        EXPECT_EQ(error_of([&] { take_prepared(s, "m", PreparedKind::Bootstrap); }), "handle_expired");
        EXPECT_TRUE(s.prepared.empty());
        put_prepared(s, "b", change_of(PreparedKind::Bootstrap, s.clock));
        EXPECT_EQ(take_prepared(s, "b", PreparedKind::Bootstrap).vault_id, "v");
        EXPECT_EQ(error_of([&] { take_prepared(s, "b", PreparedKind::Bootstrap); }), "handle_expired");
        cancel_prepared(s, "never-issued");  // no error
    });
}

TEST(VaultState, AnErrorLeavesTheLockUsableAnythingElsePoisonsIt) {
    VaultState state;
    EXPECT_EQ(error_of([&] { with_vault_state(state, [](VaultSession&) { throw Error("vault_locked"); }); }),
              "vault_locked");
    EXPECT_FALSE(state.is_poisoned());
    EXPECT_THROW(with_vault_state(state, [](VaultSession&) { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    // Once poisoned, the state refuses even an empty body, since a foreign exception may have left
    // the session half changed.
    EXPECT_EQ(error_of([&] { with_vault_state(state, [](VaultSession&) {}); }), "vault state poisoned");
}

}  // namespace
}  // namespace zolvet::vault
