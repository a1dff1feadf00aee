/*
 * Checks how a passphrase or a set of recovery words opens the vault key, and when a kdf block
 * from the remote side is accepted. Fixture seals one random key twice, under pass and under
 * recovery, and open_vault_key tries the wraps in an order set by the shape of the secret. Faults
 * other than a wrong secret go to a log function; here capture puts them in a shared static list,
 * which open_error clears before its call.
 */
#include "vault/crypto/open.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/json_canonical.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"

namespace zolvet::vault_core {
namespace {

constexpr std::string_view kVault = "vault-1";
constexpr std::string_view kPass = "a long enough master passphrase";
constexpr std::string_view kWords = "abandon ability able about above absent absorb abstract absurd abuse access accident";
constexpr WrapCost kCheap{32, 1, 1};

// Notes sent to the diagnostic log by the call under test.
std::vector<std::string>& notes() {
    static std::vector<std::string> n;
    return n;
}
void capture(std::string_view note) { notes().emplace_back(note); }

// The key is random, so two fixtures describe the same vault with different keys. It is filled
// before the constructor body runs, which needs it for the key check and both wraps.
struct Fixture {
    SecretBytes key = [] {
        SecretBytes k(kKeySize);
        fill_random(k.span());
        return k;
    }();
    VaultKdf block;

    Fixture() {
        // v and epoch have to be set before make runs, since it reads them from the block and
        // passes them into the seal.
        block.v = 1;
        block.epoch = 1;
        block.key_check = compute_key_check(kVault, key.view());
        block.updated_at = "2026-12-17T10:00:00Z";
        set_wrap(block, "pass", make("pass", kPass));
        set_wrap(block, "recovery", make("recovery", kWords));
    }
    Wrap make(std::string_view kind, std::string_view secret) const {
        return seal_wrap(block.v, block.epoch, kVault, kind, secret, key.view(), kCheap, "t", random_salt(),
                         random_nonce());
    }
    Json json() const { return serialize_vault_kdf(block); }
};

std::string open_error(const VaultKdf& block, std::string_view secret) {
    notes().clear();
    try {
        open_vault_key(kVault, block, secret, &capture);
    } catch (const Error& e) {
        return e.text();
    }
    return "<opened>";
}

TEST(OpenVaultKey, EachSecretOpensItsWrap) {
    Fixture f;
    OpenedKey by_pass = open_vault_key(kVault, f.block, kPass, &capture);
    EXPECT_FALSE(by_pass.via_recovery);
    EXPECT_TRUE(constant_time_equal(by_pass.key.view(), f.key.view()));
    // Extra spaces, a tab and capitals do not matter: the words are brought to one form before
    // use.
    OpenedKey by_words = open_vault_key(kVault, f.block, "  ABANDON ability\table about above absent absorb abstract absurd abuse access ACCIDENT ", &capture);
    EXPECT_TRUE(by_words.via_recovery);
    EXPECT_TRUE(constant_time_equal(by_words.key.view(), f.key.view()));
}

TEST(OpenVaultKey, WrongSecretIsBadPassphraseAndLogsNothing) {
    Fixture f;
    EXPECT_EQ(open_error(f.block, "not the passphrase"), "bad_passphrase");
    EXPECT_TRUE(notes().empty());
    VaultKdf none = f.block;
    // With no wrap to try, the answer is the same as for a wrong secret.
    none.wraps = Json::object();
    EXPECT_EQ(open_error(none, kPass), "bad_passphrase");
}

TEST(OpenVaultKey, TheShapeOfTheSecretChoosesTheFirstWrap) {
    Fixture f;
    // With an unreadable recovery wrap, the note shows which wrap was tried first.
    f.block.wraps["recovery"] = Json::object({{"alg", "argon2id"}});
    // Both wraps are broken, so neither ends the search and two notes appear, in the order tried.
    // The twelve words of kWords go to recovery first. Eleven words, or twelve with zolvet as the
    // last, go to pass first.
    f.block.wraps["pass"] = Json::object({{"alg", "argon2id"}});
    EXPECT_EQ(open_error(f.block, kWords), "vault_kdf_corrupt");
    ASSERT_EQ(notes().size(), 2u);
    EXPECT_TRUE(notes()[0].starts_with("wrap recovery unreadable (")) << notes()[0];
    for (std::string_view not_words : {kWords.substr(0, kWords.rfind(' ')), std::string_view("abandon ability able about above absent absorb abstract absurd abuse access zolvet")}) {
        EXPECT_EQ(open_error(f.block, not_words), "vault_kdf_corrupt");
        ASSERT_EQ(notes().size(), 2u);
        EXPECT_TRUE(notes()[0].starts_with("wrap pass unreadable (")) << notes()[0];
    }
}

TEST(OpenVaultKey, FirstNonSecretErrorDecidesTheCode) {
    Fixture f;
    f.block.wraps["pass"] = Json::object({{"alg", "argon2id"}});
    // The recovery wrap is readable but does not match this secret. That failure writes no note
    // and does not hide the earlier fault of pass, so the code is not bad_passphrase.
    EXPECT_EQ(open_error(f.block, "wrong secret"), "vault_kdf_corrupt");
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_TRUE(notes()[0].starts_with("wrap pass unreadable (wrap pass unparseable: ")) << notes()[0];
    EXPECT_TRUE(notes()[0].ends_with(")"));

    Fixture g;
    Wrap odd = g.make("pass", kPass);
    // Raised after sealing. The record still parses, but 300000 is outside the accepted range, so
    // the note says refused where the broken record above gave unreadable.
    odd.cost.m_cost_kib = 300000;
    set_wrap(g.block, "pass", odd);
    EXPECT_EQ(open_error(g.block, kPass), "vault_kdf_unsupported");
    ASSERT_EQ(notes().size(), 1u);
    EXPECT_EQ(notes()[0], "wrap pass refused (wrap cost out of range (m=300000 t=1 p=1))");
    // The recovery wrap still opens the vault.
    EXPECT_EQ(open_error(g.block, kWords), "<opened>");
}

TEST(CheckRemoteKdf, AcceptsTheSameBlockAndRefusesTheRest) {
    Fixture f;
    const Json local = f.json();
    // An empty optional means accepted; otherwise the text is the reason.
    EXPECT_EQ(check_remote_kdf(local, local, kVault, f.key.view()), std::nullopt);

    Json only_recovery = local;
    only_recovery["wraps"].erase("pass");
    Json only_pass = local;
    only_pass["wraps"].erase("recovery");
    Json extra_string = local;
    extra_string["wraps"]["device"] = "x";
    Json bad_recovery = local;
    bad_recovery["wraps"]["recovery"] = Json::object({{"alg", "argon2id"}});
    Json no_wraps = local;
    no_wraps["wraps"] = Json::object();
    Json newer = local;
    newer["v"] = 3;
    Json unreadable = local;
    unreadable.erase("keyCheck");
    Fixture other;  // same vault, another data key
    struct Case {
        std::string_view name;
        Json remote;
        Json local;
        std::optional<std::string> refusal;
    };
    // only_pass is refused against local, which has a recovery wrap, but accepted when the local
    // block is null or unreadable, because then there is no known recovery wrap to drop.
    // extra_string still has both good wraps; one entry that is not an object is enough for a
    // refusal.
    const Case cases[] = {
        {"newer", newer, local, "vault_update_required"},
        {"absent", Json(), local, "remote kdf is absent"},
        {"unreadable", unreadable, local, "remote kdf unreadable (kdf block unparseable: missing field `keyCheck`)"},
        {"no wraps", no_wraps, local, "remote kdf carries no wraps"},
        {"bad recovery", bad_recovery, local, std::nullopt},
        {"only recovery", only_recovery, local, "remote kdf has no passphrase wrap"},
        {"extra string", extra_string, local, "remote kdf wrap device is not an object"},
        {"drops recovery", only_pass, local, "remote kdf drops the recovery wrap"},
        {"another key", other.json(), local, "remote kdf keyCheck does not describe the live DEK"},
        {"no local block", only_pass, Json(), std::nullopt},
        {"unreadable local block", only_pass, Json("junk"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> got = check_remote_kdf(c.remote, c.local, kVault, f.key.view());
        // This refusal ends in a parser detail, so its table entry is a placeholder and the fixed
        // start is compared here.
        if (c.name == "bad recovery") {
            ASSERT_TRUE(got);
            EXPECT_TRUE(got->starts_with("remote kdf wrap recovery unusable (wrap recovery unparseable: ")) << *got;
        } else {
            EXPECT_EQ(got, c.refusal);
        }
    }
}

TEST(KdfRefusalCode, KeepsOnlyTheUpdateCode) {
    EXPECT_EQ(kdf_refusal_code("vault_update_required"), "vault_update_required");
    EXPECT_EQ(kdf_refusal_code("remote kdf drops the recovery wrap"), "vault_kdf_refused: remote kdf drops the recovery wrap");
    // The match is exact: with one trailing space the text counts as an ordinary reason and gets
    // the prefix.
    EXPECT_EQ(kdf_refusal_code("vault_update_required "), "vault_kdf_refused: vault_update_required ");
}

}  // namespace
}  // namespace zolvet::vault_core
