/*
 * Tests the rules around choosing a passphrase and the small helpers beside them: the name part of
 * an e-mail address, the sync mode of an item, the recovery words and the time estimate. The
 * helper tests need no database. The NewPassphrase tests go through accept(), which hands the same
 * key, key block and database to accept_new_passphrase, so a case is set by the texts typed, the
 * recovery flag and the items stored beforehand.
 */
#include "vault/master/passphrase.h"

#include <gtest/gtest.h>

#include "core/word_list.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/unicode.h"
#include "vault/items/sync_mode.h"
#include "vault/master/email_local_part.h"
#include "vault/master/recovery_kit.h"
#include "vault/session/key_block_writer.h"
#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

TEST(EmailLocalPart, TrimsAndTakesThePartBeforeTheFirstAt) {
    // Blanks are trimmed next to the @ as well as at the start, and U+00A0 and U+3000 count as
    // blanks. A part that is empty after trimming gives no value, just like input without an @.
    const std::pair<std::optional<std::string_view>, std::optional<std::string>> cases[] = {
        {"  ana.lopez@example.com \t", "ana.lopez"},
        {"ana @example.com", "ana"},
        {"\u00a0ana\u3000@x@y", "ana"},
        {"@example.com", std::nullopt},
        {" \t@x", std::nullopt},
        {"no-at-sign", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input.value_or("<none>"));
        EXPECT_EQ(email_local_part(input), expected);
    }
}

TEST(SyncIsOn, ItemModeExactlyOnOrOffElseTheScopeDefault) {
    EXPECT_TRUE(sync_is_on("on", "off"));
    EXPECT_FALSE(sync_is_on("off", "on"));
    EXPECT_TRUE(sync_is_on("ON", "on"));
    EXPECT_FALSE(sync_is_on("Off", "off"));
    EXPECT_TRUE(sync_is_on("inherit", "on"));
    EXPECT_FALSE(sync_is_on(std::nullopt, "off"));
    // The scope default is matched by exact case: "On" does not count as on.
    EXPECT_FALSE(sync_is_on(std::nullopt, "On"));
}

TEST(RecoveryWords, TwelveWordsOfTheListAndAnEstimateOfAtLeastOne) {
    std::vector<std::string> words = generate_recovery_words();
    ASSERT_EQ(words.size(), 12u);
    for (const auto& w : words) EXPECT_TRUE(recovery_word_set().contains(w)) << w;
    EXPECT_EQ(kdf_ms_from_elapsed(std::chrono::milliseconds(3)), 1u);
    // 1203 ms gives 300, a quarter rounded down. A quarter of 3 ms would round down to 0, so the
    // result is raised to 1.
    EXPECT_EQ(kdf_ms_from_elapsed(std::chrono::milliseconds(1203)), 300u);
}

// A precomposed letter and a letter with a combining accent are the same passphrase.
constexpr std::string_view kComposed = "Caf\u00e9 cr\u00e8me au lait 1987!";
constexpr std::string_view kDecomposed = "Cafe\u0301 cre\u0300me au lait 1987!";

class NewPassphrase : public VaultDbTest {
protected:
    SecretText accept(std::string_view current, std::string_view next, std::string_view confirm,
                      bool via_recovery = false) {
        return accept_new_passphrase(db_, kScope, kVaultId, block_, key_.view(), via_recovery, current, next,
                                     confirm, std::nullopt);
    }
    SecretBytes key_ = test_key();
    vault_core::VaultKdf block_ = cheap_block(key_.view(), "old pass phrase 1!", kWords);
};

TEST_F(NewPassphrase, ComparesAfterNormalisation) {
    EXPECT_EQ(as_view(accept("", kDecomposed, kComposed)), as_view(vault_core::nfc_normalize(kComposed)));
    EXPECT_EQ(error_of([&] { accept(kComposed, kDecomposed, kDecomposed); }), "passphrase_reused");
    // This confirmation has no accent on "Cafe", and normalisation does not add one, so the texts
    // really differ.
    EXPECT_EQ(error_of([&] { accept("", kComposed, "Cafe cre\u0300me au lait 1987!"); }), "passphrase_mismatch");
    EXPECT_EQ(error_of([&] { accept("", "short", "short"); }), "passphrase_weak");
}

TEST_F(NewPassphrase, RefusesWhatAlreadyOpensTheVaultOrIsAStoredPassword) {
    // With the recovery flag set there is no current passphrase to compare with, so the reuse
    // shows by the text opening the block. With the flag off and an empty current text, the same
    // passphrase is accepted.
    EXPECT_EQ(error_of([&] { accept("", "old pass phrase 1!", "old pass phrase 1!", true); }), "passphrase_reused");
    EXPECT_EQ(error_of([&] { accept("", "old pass phrase 1!", "old pass phrase 1!", false); }), "<no error>");
    with_conn([&](sync::Connection& c) {
        // The password is stored composed and typed decomposed below, so stored passwords must be
        // compared in normalised form too.
        vault_core::SealedEnvelope sealed = vault_core::seal_vault_json(
            key_.view(), vault_core::aad_join(kVaultId, "login"), Json{{"password", std::string(kComposed)}});
        c.execute(
            "INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, nonce, data, "
            "updated_at) VALUES ('login', ?1, ?2, 'password', 'Bank', 'now', ?3, ?4, 1)",
            kScope, kVaultId, sealed.nonce, sealed.ciphertext);
    });
    EXPECT_EQ(error_of([&] { accept("", kDecomposed, kDecomposed); }), "passphrase_reused");
}

}  // namespace
}  // namespace zolvet::vault::test
