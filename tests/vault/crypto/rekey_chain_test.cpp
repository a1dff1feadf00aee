/*
 * Checks the chain that leads from a vault's current key back to its older ones, using a chain
 * built in Python and small blocks built here. The walk first matches the given key with the
 * block's keyCheck, then opens the stored previous keys one by one, with a proof link for each
 * step. Other tests cover the opposite view, where a device that holds older keys decides whether
 * a new block descends from them. The last test removes old key records by age and shows that the
 * proof links outlive them.
 */
#include "vault/crypto/rekey_chain.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "vault/crypto/chain_fixture.h"
#include "vault/crypto/gcm.h"
#include "vault/crypto/vector_file.h"
#include "vault/crypto/wire.h"

namespace zolvet::vault_core {
namespace {
using namespace testing;

// Iterating as unsigned char keeps the shift result in 0 to 15; a negative char would index before
// the digit table.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::vector<std::uint64_t> epochs(const HeldKeys& held) {
    std::vector<std::uint64_t> out;
    for (const auto& h : held) out.push_back(h.epoch);
    return out;
}

// Each call parses the fixture afresh, so a test can damage its block without touching the others.
VaultKdf python_chain() { return *parse_vault_kdf(chain_vectors()["chain"]["block"]); }
SecretBytes python_key(int epoch) { return key_from_b64(chain_vectors()["chain"]["keys"][std::to_string(epoch)]); }
// The id goes into the keyCheck, the AAD and the proofs, so it must be the one the Python chain
// was built with.
const std::string kVault = "0191d3a4-5b6c-7d8e-9f00-112233445566";

TEST(RekeyVectors, PrevKeyAadAndProofMatchPython) {
    for (const Json& c : chain_vectors()["prevKeyAad"]) {
        // The AAD is compared as hex because it contains control bytes such as 0x1f.
        EXPECT_EQ(hex(prev_key_aad(c["vaultId"].get<std::string>(), c["from"].get<std::uint64_t>(),
                                   c["to"].get<std::uint64_t>())),
                  c["hex"].get<std::string>());
    }
    for (const Json& c : chain_vectors()["rekeyProof"]) {
        SecretBytes older = key_from_b64(c["olderKey"]);
        std::string proof = rekey_proof(older.view(), c["vaultId"].get<std::string>(), c["from"].get<std::uint64_t>(),
                                        c["epoch"].get<std::uint64_t>(), c["keyCheck"].get<std::string>());
        EXPECT_EQ(proof, c["proof"].get<std::string>());
        // 44 characters is the padded base64 length of 32 bytes.
        EXPECT_EQ(proof.size(), 44u);
    }
    // Epoch 10 is the two digits 1 and 0.
    EXPECT_TRUE(prev_key_aad("V", 9, 10).ends_with("\x1f" "9\x1f" "10"));
}

TEST(RekeyChainWalk, ThreeRekeysBuiltInPythonWalkNewestFirst) {
    VaultKdf block = python_chain();
    SecretBytes k4 = python_key(4);
    HeldKeys held = walk_rekey_chain(kVault, block, k4.view());
    // The newest key comes first, and the later comparison looks up each expected key by the epoch
    // the walk gave it.
    ASSERT_EQ(epochs(held), (std::vector<std::uint64_t>{4, 3, 2, 1}));
    for (const HeldKey& h : held) {
        SecretBytes want = python_key(static_cast<int>(h.epoch));
        EXPECT_TRUE(constant_time_equal(h.key.view(), want.view())) << h.epoch;
    }
    // From an older key the walk starts there (the block's keyCheck names epoch 4 only).
    SecretBytes k3 = python_key(3);
    EXPECT_EQ(error_text([&] { walk_rekey_chain(kVault, block, k3.view()); }), "rekey_wrong_key");
    // The right key with another vault id fails the same check, because the keyCheck covers both.
    EXPECT_EQ(error_text([&] { walk_rekey_chain("another-vault", block, k4.view()); }), "rekey_wrong_key");
}

TEST(RekeyChainWalk, TamperedLinksBreakTheChain) {
    SecretBytes k4 = python_key(4);
    struct Case {
        const char* name;
        std::function<void(VaultKdf&)> tamper;
    };
    // None of these changes touches the block's own keyCheck, so k4 is still accepted and the
    // failure comes from the walk itself. The ciphertext edit swaps one base64 letter for a
    // different one, so the text still decodes and the change has to be caught when the record is
    // opened. A 13-byte nonce decodes as well, but has the wrong length.
    const std::vector<Case> cases = {
        {"proof of the middle link", [](VaultKdf& b) { b.rekey_proof[1].proof[5] ^= 1; }},
        {"keyCheck of a link", [](VaultKdf& b) { b.rekey_proof[2].key_check = b.rekey_proof[1].key_check; }},
        {"link removed", [](VaultKdf& b) { b.rekey_proof.erase(b.rekey_proof.begin()); }},
        {"ciphertext of a previous key", [](VaultKdf& b) { b.prev[0].ct[10] = b.prev[0].ct[10] == 'A' ? 'B' : 'A'; }},
        {"nonce not base64", [](VaultKdf& b) { b.prev[2].nonce = "not-base64!!"; }},
        {"nonce of 13 bytes", [](VaultKdf& b) { b.prev[2].nonce = encode_base64(std::string(13, 'n')); }},
        {"from equals to", [](VaultKdf& b) { b.prev[1].from = b.prev[1].to; }},
        {"record relabelled (AAD differs)", [](VaultKdf& b) { b.prev[0].from = 0; }},
    };
    for (const Case& c : cases) {
        VaultKdf block = python_chain();
        c.tamper(block);
        EXPECT_EQ(error_text([&] { walk_rekey_chain(kVault, block, k4.view()); }), "vault_rekey_chain_broken") << c.name;
    }
}

TEST(RekeyChainWalk, OnlyTheFirstMatchingLinkCounts) {
    VaultKdf block = python_chain();
    ChainLink good = block.rekey_proof[0];
    ChainLink bad = good;
    bad.proof[3] ^= 1;
    // Both links have the same from, epoch and keyCheck and differ in one proof character. If the
    // walk tried each match until one verified, this block would pass.
    block.rekey_proof.insert(block.rekey_proof.begin(), bad);
    SecretBytes k4 = python_key(4);
    EXPECT_EQ(error_text([&] { walk_rekey_chain(kVault, block, k4.view()); }), "vault_rekey_chain_broken");
    // With the correct link first, a later wrong one is never looked at.
    block.rekey_proof.erase(block.rekey_proof.begin());
    block.rekey_proof.push_back(bad);
    EXPECT_EQ(walk_rekey_chain(kVault, block, k4.view()).size(), 4u);
}

TEST(RekeyChainWalk, PreviousKeyOfWrongLengthBreaksTheChain) {
    SecretBytes k2 = test_key(2);
    VaultKdf block = v1_block(kVault, k2.view());
    block.v = 2;
    block.epoch = 2;
    for (std::size_t len : {31u, 33u}) {
        // The record is sealed under the right key, nonce and AAD, so it decrypts, and yields 31
        // or 33 bytes where a key has 32.
        std::string nonce(12, 'q');
        std::vector<std::byte> ct = gcm_seal(k2.view(), bytes_of(nonce), prev_key_aad(kVault, 1, 2),
                                             std::vector<std::byte>(len, std::byte{7}));
        block.prev = {PrevKey{1, 2, encode_base64(nonce), encode_base64(std::span<const std::byte>(ct)), std::nullopt}};
        EXPECT_EQ(error_text([&] { walk_rekey_chain(kVault, block, k2.view()); }), "vault_rekey_chain_broken") << len;
    }
}

TEST(RekeyChainWalk, BlocksWithoutChain) {
    SecretBytes k = test_key(9);
    VaultKdf v1 = v1_block(kVault, k.view());
    v1.epoch = 7;  // a version-1 block is at epoch 1 whatever it stores
    EXPECT_EQ(epochs(walk_rekey_chain(kVault, v1, k.view())), (std::vector<std::uint64_t>{1}));
    VaultKdf v2 = v1;
    v2.v = 2;
    // The same stored 7 counts once the version is 2.
    EXPECT_EQ(epochs(walk_rekey_chain(kVault, v2, k.view())), (std::vector<std::uint64_t>{7}));
}

TEST(RekeyChainLinks, DescentAndKeyChecks) {
    VaultKdf block = python_chain();
    SecretBytes k3 = python_key(3), k4 = python_key(4), k2 = python_key(2);
    EXPECT_TRUE(chain_link_verifies(kVault, k3.view(), 3, block));
    EXPECT_FALSE(chain_link_verifies(kVault, k2.view(), 2, block));  // 2 -> 3 does not end at the current epoch
    EXPECT_FALSE(chain_link_verifies(kVault, k2.view(), 3, block));  // wrong older key
    EXPECT_TRUE(block_descends_from(kVault, k3.view(), 3, block, k4.view()));
    // The last argument must be the key the block itself uses. k3 proves the link from epoch 3 but
    // does not match the block's keyCheck.
    EXPECT_FALSE(block_descends_from(kVault, k3.view(), 3, block, k3.view()));

    HeldKeys held;
    add_held_key(held, 3, k3.clone());
    EXPECT_TRUE(key_check_matches(held, kVault, 3, compute_key_check(kVault, k3.view())));
    // The epoch and the keyCheck must both fit one held key: the right check under epoch 4 fails,
    // and so does epoch 3 with the check of k4.
    EXPECT_FALSE(key_check_matches(held, kVault, 4, compute_key_check(kVault, k3.view())));
    EXPECT_FALSE(key_check_matches(held, kVault, 3, block.key_check));
}

TEST(RekeyChainLinks, AddHeldKeyKeepsNewestFirst) {
    HeldKeys held;
    add_held_key(held, 5, test_key(1));
    add_held_key(held, 7, test_key(2));
    add_held_key(held, 6, test_key(3));
    add_held_key(held, 6, test_key(4));
    // Inserting 5, 7, 6, 6 gives 7, 6, 6, 5: a second key at epoch 6 is kept beside the first and
    // goes behind it.
    EXPECT_EQ(epochs(held), (std::vector<std::uint64_t>{7, 6, 6, 5}));
    SecretBytes third = test_key(3);
    EXPECT_TRUE(constant_time_equal(held[1].key.view(), third.view()));  // equal epochs keep their order
}

// A block at `epoch` whose only link runs from (from, older key).
VaultKdf linked_block(std::span<const std::byte> older, std::uint64_t from, std::uint64_t epoch,
                      std::span<const std::byte> key) {
    VaultKdf b = v1_block(kVault, key);
    b.v = 2;
    b.epoch = epoch;
    // The proof is keyed with the older key and covers the new block's keyCheck, so it must be
    // computed after the block has been made for its new key.
    b.rekey_proof = {ChainLink{from, epoch, b.key_check, rekey_proof(older, kVault, from, epoch, b.key_check)}};
    return b;
}

TEST(RekeyChainLinks, VerifyRekeyLinkAgainstHeldKeys) {
    // other5 is a second key for epoch 5, as if two devices had re-keyed from epoch 4 at the same
    // time.
    SecretBytes k5 = test_key(5), k4 = test_key(4), other5 = test_key(55), k6 = test_key(6), k7 = test_key(7);
    HeldKeys held;
    add_held_key(held, 5, k5.clone());
    add_held_key(held, 4, k4.clone());

    // True reports a fork: the block is at epoch 5 with a key other than the held one, and its
    // proof from epoch 4 is valid. False is the normal advance from the newest held key, and it
    // may skip numbers, as 5 to 7 does.
    EXPECT_TRUE(verify_rekey_link(kVault, held, linked_block(k4.view(), 4, 5, other5.view())));  // rival re-key
    EXPECT_FALSE(verify_rekey_link(kVault, held, linked_block(k5.view(), 5, 6, k6.view())));
    EXPECT_FALSE(verify_rekey_link(kVault, held, linked_block(k5.view(), 5, 7, k7.view())));
    const std::string unverified = "vault_rekey_unverified";
    // The proof from epoch 4 is correct here, yet the block is refused, because epoch 5 is held
    // and the link to 6 does not start there.
    EXPECT_EQ(error_text([&] { verify_rekey_link(kVault, held, linked_block(k4.view(), 4, 6, k6.view())); }), unverified);
    // A block that uses a held key is no re-key of it.
    EXPECT_EQ(error_text([&] { verify_rekey_link(kVault, held, linked_block(k4.view(), 4, 5, k5.view())); }), unverified);
    VaultKdf v1 = linked_block(k5.view(), 5, 6, k6.view());
    // The link itself would verify; version 1 alone causes the refusal.
    v1.v = 1;
    EXPECT_EQ(error_text([&] { verify_rekey_link(kVault, held, v1); }), unverified);
    EXPECT_EQ(error_text([&] { verify_rekey_link(kVault, HeldKeys{}, v1); }), unverified);
}

TEST(RekeyChainPrune, ThirtyDayBoundary) {
    VaultKdf block = python_chain();
    const std::int64_t now = *parse_utc_timestamp("2026-06-01T00:00:00Z");
    block.prev[0].at = utc_from_unix_secs(now - kPrevKeyMaxAgeSecs);      // exactly 30 days: due
    block.prev[1].at = utc_from_unix_secs(now - kPrevKeyMaxAgeSecs + 1);  // a second younger: stays
    block.prev[2].at = "yesterday";                                       // unreadable: stays
    // A record without a time is a fourth case, and it is kept like one whose time cannot be read.
    PrevKey no_at = block.prev[2];
    no_at.at.reset();
    block.prev.push_back(no_at);

    std::optional<VaultKdf> pruned = prune_prev_keys(block, now, "2026-06-01T00:00:00Z");
    ASSERT_TRUE(pruned);
    ASSERT_EQ(pruned->prev.size(), 3u);
    // Of the records from epochs 1, 2 and 3 and the added copy, the first is gone and the one from
    // epoch 2 moves to the front.
    EXPECT_EQ(pruned->prev[0].from, 2u);
    EXPECT_EQ(pruned->updated_at, "2026-06-01T00:00:00Z");
    EXPECT_EQ(pruned->rekey_proof.size(), 3u);
    EXPECT_EQ(pruned->key_check, block.key_check);
    EXPECT_EQ(block.prev.size(), 4u);  // the input is untouched

    // With nothing due the result is empty, not an unchanged block, so a caller can tell that
    // there is nothing to save.
    EXPECT_FALSE(prune_prev_keys(*pruned, now, "2026-06-01T00:00:00Z"));
    // The links stay, so descent is still recognised after pruning.
    SecretBytes k3 = python_key(3);
    EXPECT_TRUE(chain_link_verifies(kVault, k3.view(), 3, *pruned));
}

}  // namespace
}  // namespace zolvet::vault_core
