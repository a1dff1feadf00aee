/*
 * Seals JSON values into a nonce text and a ciphertext text and opens them again, checking both
 * the sizes and the exact error texts. Opening works in stages, and the failure cases pin their
 * order: the nonce is decoded and measured, then the ciphertext is decoded, then it is decrypted,
 * and last the plaintext is parsed as JSON. Keys come from a fixed fill byte so that a second,
 * different key is easy to make, while nonces are mostly random.
 */
#include "vault/crypto/wire.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/error.h"
#include "core/json_canonical.h"
#include "support/test_support.h"
#include "vault/crypto/aad.h"

namespace zolvet::vault_core {
namespace {

// The fill byte is the whole difference between two keys: 0x42 by default, 0x43 where a wrong key
// is needed.
SecretBytes test_key(unsigned char fill = 0x42) {
    SecretBytes k(kKeySize);
    for (auto& b : k.span()) b = std::byte{fill};
    return k;
}

using zolvet::test::error_of;

TEST(Seal, FreshNoncesGiveDifferentTextsThatOpenToTheSameValue) {
    SecretBytes key = test_key();
    Json value = parse_strict(R"({"user":"ana","pw":"s3cret","n":[1,2.5,null]})");
    std::string aad = item_aad("vault", "item");
    SealedEnvelope a = seal_vault_json(key.view(), aad, value);
    SealedEnvelope b = seal_vault_json(key.view(), aad, value);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    // A 12-byte nonce is four groups of three bytes, so its base64 is 16 characters with no
    // padding.
    EXPECT_EQ(a.nonce.size(), 16u);
    EXPECT_EQ(a.nonce.find('='), std::string::npos);
    // GCM does not lengthen the plaintext, so the sealed size is the compact JSON plus the tag.
    EXPECT_EQ(decode_base64(a.ciphertext)->size(), compact_json(value).size() + kTagSize);
    EXPECT_TRUE(json_equal(vault_decrypt(key.view(), aad, a.nonce, a.ciphertext), value));
    EXPECT_TRUE(json_equal(vault_decrypt(key.view(), aad, b.nonce, b.ciphertext), value));
}

TEST(Seal, NoAadMeansEmptyAad) {
    SecretBytes key = test_key();
    SealedEnvelope e = seal_vault_json(key.view(), std::nullopt, Json("x"));
    EXPECT_EQ(vault_decrypt(key.view(), "", e.nonce, e.ciphertext), Json("x"));
}

TEST(Open, FailuresInOrderWithExactTexts) {
    SecretBytes key = test_key();
    const std::string aad = item_aad("vault", "item");
    SealedEnvelope good = seal_vault_json(key.view(), aad, Json::object({{"a", 1}}));
    std::string tampered = *decode_base64(good.ciphertext);
    // The tag sits at the end of the sealed bytes, so this flips one bit of the tag and leaves the
    // encrypted text alone.
    tampered.back() ^= 1;
    std::string eleven = encode_base64(std::string(11, 'n'));
    std::string thirteen = encode_base64(std::string(13, 'n'));
    std::string unpadded = good.ciphertext;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    // Guards the unpadded case below. Here {"a":1} is 7 bytes, with the tag 23, which leaves a
    // rest of two and therefore one '='; a value whose sealed size divides by three would have no
    // padding to strip.
    ASSERT_NE(unpadded, good.ciphertext);

    struct Case {
        std::string_view name;
        std::string aad, nonce, ct;
        std::string_view expected_prefix;
    };
    // The row with both texts bad expects the nonce message, which fixes that the nonce is looked
    // at first. Fifteen bytes are valid base64 but too short to hold a tag, and that answers like
    // any failed decryption.
    const Case cases[] = {
        {"other item", item_aad("vault", "other"), good.nonce, good.ciphertext, "decryption failed"},
        {"meta aad for item envelope", item_meta_aad("vault", "item"), good.nonce, good.ciphertext, "decryption failed"},
        {"tampered tag", aad, good.nonce, encode_base64(tampered), "decryption failed"},
        {"shorter than tag", aad, good.nonce, encode_base64(std::string(15, 'x')), "decryption failed"},
        {"nonce of 11 bytes", aad, eleven, good.ciphertext, "nonce corrupt: wrong length"},
        {"nonce of 13 bytes", aad, thirteen, good.ciphertext, "nonce corrupt: wrong length"},
        {"url-safe nonce", aad, "AAAAAAAAAAAAAAA-", good.ciphertext, "nonce corrupt: "},
        {"url-safe nonce, bad ciphertext too", aad, "AAAAAAAAAAAAAAA_", "@@", "nonce corrupt: "},
        {"unpadded ciphertext", aad, good.nonce, unpadded, "ciphertext corrupt: "},
        {"ciphertext with blank", aad, good.nonce, " " + good.ciphertext.substr(1), "ciphertext corrupt: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err = error_of([&] { vault_decrypt(key.view(), c.aad, c.nonce, c.ct); });
        EXPECT_TRUE(err.starts_with(c.expected_prefix)) << err;
        // A prefix ending in a blank announces a detail, so something must follow it.
        if (c.expected_prefix.back() == ' ') {
            EXPECT_GT(err.size(), c.expected_prefix.size()) << err;
        }
    }
    SecretBytes other = test_key(0x43);
    // A wrong key gives the same text as altered data or foreign associated data; callers cannot
    // tell them apart.
    EXPECT_EQ(error_of([&] { vault_decrypt(other.view(), aad, good.nonce, good.ciphertext); }), "decryption failed");
}

TEST(Open, PlaintextThatIsNotJsonIsReportedWithoutEchoingIt) {
    SecretBytes key = test_key();
    Nonce nonce = random_nonce();
    std::string_view secret = "{\"pw\":hunter2}";
    // Sealed with gcm_seal directly, because seal_vault_json takes a Json value and so would not
    // produce a malformed text.
    auto sealed = gcm_seal(key.view(), nonce, "aad", bytes_of(secret));
    std::string err = error_of([&] { vault_decrypt(key.view(), "aad", encode_base64(nonce), encode_base64(sealed)); });
    EXPECT_TRUE(err.starts_with("decrypted payload corrupt: ")) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
    // A parser message may quote only the start of the token it stopped at, so a fragment is
    // searched for too.
    EXPECT_EQ(err.find("hun"), std::string::npos) << err;
}

TEST(Seal, WrongKeySizeIsAnEncryptionFailure) {
    // 16 bytes is half of kKeySize. The refusal must come as the general encryption error.
    SecretBytes short_key(16);
    Nonce nonce{};
    EXPECT_EQ(error_of([&] { vault_encrypt_json(short_key.view(), "", Json(1), nonce); }), "encryption failed");
}

TEST(Random, NoncesAndSaltsAreFreshAndSized) {
    // Two random 12-byte values are equal with a chance of 2^-96, so this does not fail by
    // accident.
    EXPECT_NE(random_nonce(), random_nonce());
    EXPECT_NE(random_salt(), random_salt());
    EXPECT_EQ(random_salt().size(), 16u);
}

}  // namespace
}  // namespace zolvet::vault_core
