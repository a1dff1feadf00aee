/*
 * Tests unlocking a session from a stored key block, and checking a secret on its own. An unlock
 * opens the block with the secret, installs the key, counts the generation up and takes the lock
 * timeout from the row's settings. The check answers true or false and still works when the
 * session's lock is poisoned.
 */
#include "vault/session/unlock.h"

#include <gtest/gtest.h>

#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

class Unlock : public VaultDbTest {
protected:
    void plant(std::string settings_extra) {
        VaultMetaRow row = meta_row(to_compact(vault_core::serialize_vault_kdf(block_)));
        row.settings_extra = std::move(settings_extra);
        with_conn([&](sync::Connection& c) { insert_vault_meta(c, row); });
    }
    // Must stay before block_: members are initialised in the order of declaration, and block_ is
    // built from this key.
    SecretBytes key_ = test_key();
    // Strong enough that no upgrade starts: these tests are about the session.
    vault_core::VaultKdf block_ = cheap_block(key_.view(), "pass phrase", kWords, {65536, 3, 1});
    VaultState state_;
};

TEST_F(Unlock, LockTimeoutIsMinutesTimesSixtyAndZeroMeansNever) {
    // 15 minutes become 900 s, 0 becomes no timeout, and a row without the member gets the default
    // of 60 minutes, 3600 s.
    for (auto [extra, timeout] : {std::pair<std::string, std::optional<std::chrono::nanoseconds>>{
                                      R"({"lockTimeoutMinutes":15})", std::chrono::seconds(900)},
                                  {R"({"lockTimeoutMinutes":0})", std::nullopt},
                                  {"{}", std::chrono::seconds(3600)}}) {
        SCOPED_TRACE(extra);
        with_conn([](sync::Connection& c) { c.execute("DELETE FROM vault_meta"); });
        plant(extra);
        with_vault_state(state_, [&](VaultSession& s) {
            // An open session accepts the call without testing the secret, so it is closed first
            // to get a real unlock in each round.
            forget_vault_key(s);
            // None of the rows gives this value, so a timeout left alone by the unlock shows.
            s.lock_timeout = std::chrono::seconds(1);
            unlock_vault_session(s, db_, "pass phrase");
            EXPECT_EQ(s.lock_timeout, timeout);
            EXPECT_TRUE(constant_time_equal(s.data_key->view(), key_.view()));
        });
    }
}

TEST_F(Unlock, InstallsWithANewGenerationAndAnOpenSessionTestsNoSecret) {
    plant("{}");
    with_vault_state(state_, [&](VaultSession& s) {
        EXPECT_EQ(error_of([&] { unlock_vault_session(s, db_, "wrong"); }), "bad_passphrase");
        EXPECT_EQ(error_of([&] { unlock_vault_session(s, db_, std::nullopt); }), "passphrase_required");
        // Failed tries install nothing, so the generation has not moved.
        EXPECT_EQ(s.generation, 0u);
        unlock_vault_session(s, db_, "pass phrase");
        EXPECT_EQ(s.generation, 1u);
        unlock_vault_session(s, db_, "wrong");
        unlock_vault_session(s, db_, std::nullopt);
        EXPECT_EQ(s.generation, 1u);
        EXPECT_TRUE(s.unlocked());
    });
}

TEST_F(Unlock, VerifyAnswersFalseForAnyFailureToOpen) {
    // A missing row is thrown as an error; false is for a row whose block is absent or does not
    // open with the secret.
    EXPECT_EQ(error_of([&] { verify_vault_secret(state_, db_, "x"); }), "vault_needs_bootstrap");
    with_conn([&](sync::Connection& c) { insert_vault_meta(c, meta_row(std::nullopt)); });
    EXPECT_FALSE(verify_vault_secret(state_, db_, "pass phrase"));  // no block
    with_conn([](sync::Connection& c) { c.execute("DELETE FROM vault_meta"); });
    plant("{}");
    EXPECT_TRUE(verify_vault_secret(state_, db_, "pass phrase"));
    EXPECT_FALSE(verify_vault_secret(state_, db_, "wrong"));
    state_.poison_for_test();  // only the activity note is skipped
    EXPECT_TRUE(verify_vault_secret(state_, db_, "pass phrase"));
}

}  // namespace
}  // namespace zolvet::vault::test
