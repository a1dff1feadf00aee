/*
 * Wraps a 32-byte data key under a secret and opens it again, and tests the parts this rests on:
 * normalizing the secret, deriving a key with Argon2id, the associated data and the key check.
 * Most tests seal a good wrap with seal(), change one thing in a copy or in the arguments of
 * open_wrap, and compare the resulting KdfError. Its kinds follow the cause: BadPassphrase when
 * decryption does not authenticate, Unsupported for an algorithm, normalization or cost that is
 * refused, Corrupt for malformed fields or a key that fails its check. The primitives are compared
 * with published vectors.
 */
#include "vault/crypto/wrap.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/error.h"
#include "vault/crypto/unicode.h"
#include "vault/crypto/wire.h"

namespace zolvet::vault_core {
namespace {

// Memory in KiB, passes, lanes. Argon2 needs at least 8 KiB for each lane, so two lanes need 16
// and 64 is comfortably enough while staying fast.
constexpr WrapCost kCheap{64, 1, 2};
constexpr std::string_view kVault = "vault-1";
constexpr std::string_view kPass = "correct horse battery staple";

// Bytes count up from fill and wrap around at 256: make_key(7) holds 7 to 38. Different fills give
// different keys.
SecretBytes make_key(unsigned char fill) {
    SecretBytes k(kKeySize);
    for (std::size_t i = 0; i < k.size(); ++i) k.span()[i] = std::byte(static_cast<unsigned char>(fill + i));
    return k;
}

// check and wrap belong to key: a test hands both to open_wrap and compares what comes out with
// key.
struct Sealed {
    SecretBytes key = make_key(7);
    std::string check;
    Wrap wrap;
};

// Both the check and the wrap are made for kVault, so they open only under that vault id. Salt and
// nonce are random, so two calls with equal arguments give different wraps.
Sealed seal(std::string_view kind, std::string_view secret, std::uint32_t version = 1, std::uint64_t epoch = 1,
            WrapCost cost = kCheap) {
    Sealed s;
    s.check = compute_key_check(kVault, s.key.view());
    s.wrap = seal_wrap(version, epoch, kVault, kind, secret, s.key.view(), cost, "2026-12-17T10:00:00Z", random_salt(),
                       random_nonce());
    return s;
}

std::string view(const SecretText& t) { return std::string(as_view(t)); }

KdfError kdf_error_of(auto&& f) {
    try {
        f();
    } catch (const KdfError& e) {
        return e;
    }
    return KdfError::unsupported("<no error>");
}

TEST(WrapAad, VersionsBindVaultKindAndEpoch) {
    // The version 1 form leaves the epoch out: the 9 passed here appears nowhere in the text.
    EXPECT_EQ(kek_wrap_aad(1, "v", "pass", 9), std::string("zolvet-vault-kek-wrap-v1\x1fv\x1fpass"));
    // Version 0 uses the version 1 form.
    EXPECT_EQ(kek_wrap_aad(0, "v", "pass", 9), kek_wrap_aad(1, "v", "pass", 1));
    // The largest 64-bit value must be printed unsigned and in full. The literal is cut after \x1f
    // because a hex escape takes in every hex digit that follows it, and the epoch starts with
    // digits.
    EXPECT_EQ(kek_wrap_aad(2, "v", "recovery", 18446744073709551615ull),
              std::string("zolvet-vault-kek-wrap-v2\x1fv\x1frecovery\x1f") + "18446744073709551615");
    // Versions above 2 keep the version 2 form, and an epoch of 0 is still written.
    EXPECT_EQ(kek_wrap_aad(3, "v", "k", 0), std::string("zolvet-vault-kek-wrap-v2\x1fv\x1fk\x1f") + "0");
}

TEST(Normalization, WordsSplitLowerAndJoin) {
    EXPECT_EQ(view(normalize_recovery_words("  Abandon\tABILITY\n able ")), "abandon ability able");
    // Splitting follows Unicode white space, not just ASCII: here the ideographic space, the
    // no-break space and the line separator each end a word, and runs of blanks collapse to one.
    EXPECT_EQ(view(normalize_recovery_words("a  b\u3000c\u00a0d\u2028e")), "a b c d e");
    // One code point at a time: a capital sigma never becomes the final form.
    EXPECT_EQ(view(normalize_recovery_words("\u03a3\u039f\u03a6\u0399\u0391\u03a3")), "\u03c3\u03bf\u03c6\u03b9\u03b1\u03c3");
    EXPECT_EQ(view(normalize_recovery_words("\u0130X")), "i\u0307x");
    // No Unicode normalisation on this path.
    EXPECT_EQ(view(normalize_recovery_words("E\u0301")), "e\u0301");
    EXPECT_EQ(view(normalize_recovery_words(" \t\n")), "");
    // 0x1C..0x1F are not White_Space.
    EXPECT_EQ(view(normalize_recovery_words("a\x1f" "b")), "a\x1f" "b");
}

TEST(Normalization, NfcComposesWithoutOtherChanges) {
    // The e and its combining accent become one code point, while the outer blanks and the capital
    // C stay: a passphrase is neither trimmed nor lowered.
    EXPECT_EQ(view(normalize_wrap_secret("nfc", " Cafe\u0301 ")), " Caf\u00e9 ");
    // The angstrom sign is canonically equal to the letter Å and composes to it.
    EXPECT_EQ(view(normalize_wrap_secret("nfc", "\u212b")), "\u00c5");
    // The normalization name is matched with its case, so only the lower-case spelling is known.
    EXPECT_EQ(kdf_error_of([] { normalize_wrap_secret("NFC", "x"); }).description(), "wrap normalization NFC unsupported");
}

TEST(RecoveryShape, TwelveListWordsOnly) {
    const std::string twelve = "abandon ability able about above absent absorb abstract absurd abuse access accident";
    EXPECT_TRUE(looks_like_recovery_words(twelve));
    // Cutting at the last blank leaves eleven words.
    EXPECT_FALSE(looks_like_recovery_words(twelve.substr(0, twelve.rfind(' '))));
    // zoo is itself a list word, so it is the count of thirteen that fails here; in the next case
    // the count is right and the last word is not on the list.
    EXPECT_FALSE(looks_like_recovery_words(twelve + " zoo"));
    EXPECT_FALSE(looks_like_recovery_words("abandon ability able about above absent absorb abstract absurd abuse access zolvet"));
    EXPECT_FALSE(looks_like_recovery_words(""));
}

TEST(KeyCheck, FixedFormAndBoundToTheVault) {
    SecretBytes key = make_key(1);
    std::string a = compute_key_check("a", key.view());
    // 44 characters ending in '=' are the base64 of 32 bytes: ten groups of three and a rest of
    // two.
    EXPECT_EQ(a.size(), 44u);
    EXPECT_EQ(a.back(), '=');
    EXPECT_NE(a, compute_key_check("b", key.view()));
    EXPECT_EQ(a, compute_key_check("a", key.view()));
}

TEST(SealWrap, RoundTripsAndRecordsItsForm) {
    for (std::string_view kind : {"pass", "recovery", "stored"}) {
        SCOPED_TRACE(kind);
        // Three words are enough, as sealing does not ask for the twelve-word shape. They are
        // sealed as "zoo zoo zoo", and the differently spaced and capitalized text used below for
        // opening comes to the same.
        Sealed s = seal(kind, kind == "recovery" ? "Zoo  ZOO zoo" : kPass);
        EXPECT_EQ(s.wrap.alg, "argon2id");
        EXPECT_EQ(s.wrap.norm, kind == "recovery" ? "words" : "nfc");
        // Base64 lengths: a 16-byte salt gives 24 characters, a 12-byte nonce 16, and the 48 bytes
        // of key and tag 64.
        EXPECT_EQ(s.wrap.salt.size(), 24u);
        EXPECT_EQ(s.wrap.nonce.size(), 16u);
        EXPECT_EQ(s.wrap.ct.size(), 64u);
        EXPECT_EQ(s.wrap.created_at, "2026-12-17T10:00:00Z");
        std::string_view secret = kind == "recovery" ? std::string_view(" zoo zoo\tZOO ") : kPass;
        SecretBytes opened = open_wrap(kVault, kind, 1, 1, s.check, s.wrap, secret);
        EXPECT_TRUE(constant_time_equal(opened.view(), s.key.view()));
    }
}

TEST(SealWrap, RefusesWhatCouldNeverOpen) {
    SecretBytes key = make_key(3);
    // Returns the error text, or "<sealed>" when nothing was thrown. A key_size other than
    // kKeySize swaps in a buffer of that length, which is how the wrong-size case is made.
    auto attempt = [&](std::string_view secret, WrapCost cost, std::size_t key_size = kKeySize) {
        SecretBytes k(key_size);
        try {
            seal_wrap(1, 1, kVault, "pass", secret, key_size == kKeySize ? key.view() : k.view(), cost, "t",
                      random_salt(), random_nonce());
        } catch (const Error& e) {
            return e.text();
        }
        return std::string("<sealed>");
    };
    // Sealing applies the same cost limits as opening: memory 8 to 262144 KiB, passes 1 to 24,
    // lanes 1 to 16. Without this a wrap could be written that open_wrap then refuses.
    EXPECT_EQ(attempt(kPass, {300000, 1, 1}), "wrap cost out of range (m=300000 t=1 p=1)");
    EXPECT_EQ(attempt(kPass, {64, 25, 1}), "wrap cost out of range (m=64 t=25 p=1)");
    EXPECT_EQ(attempt(kPass, {64, 1, 17}), "wrap cost out of range (m=64 t=1 p=17)");
    EXPECT_EQ(attempt(kPass, {7, 1, 1}), "wrap cost out of range (m=7 t=1 p=1)");
    EXPECT_EQ(attempt(std::string(1025, 'x'), kCheap), "wrap secret exceeds 1024 bytes");
    EXPECT_EQ(attempt(kPass, kCheap, 16), "data key is 16 bytes, expected 32");
    // 8 KiB and two lanes are each within the limits, but together fall short of the 16 KiB Argon2
    // needs, so the refusal comes from the parameter check behind the limits.
    EXPECT_TRUE(attempt(kPass, {8, 1, 2}).starts_with("argon2 params invalid: "));
    // Exactly 1024 bytes and the lowest cost are still accepted.
    EXPECT_EQ(attempt(std::string(1024, 'x'), {8, 1, 1}), "<sealed>");
}

TEST(OpenWrap, NfcFormsOfOnePassphraseOpenTheSameWrap) {
    // Sealed with composed letters and opened with base letters plus combining accents; both reach
    // the derivation as the same bytes because each side normalizes.
    Sealed s = seal("pass", "caf\u00e9 cr\u00e8me br\u00fbl\u00e9e");
    SecretBytes opened = open_wrap(kVault, "pass", 1, 1, s.check, s.wrap, "cafe\u0301 cre\u0300me bru\u0302le\u0301e");
    EXPECT_TRUE(constant_time_equal(opened.view(), s.key.view()));
}

TEST(OpenWrap, EpochBindingFollowsTheBlockVersion) {
    Sealed v2 = seal("pass", kPass, 2, 3);
    EXPECT_NO_THROW(open_wrap(kVault, "pass", 2, 3, v2.check, v2.wrap, kPass));
    // The epoch is part of the version 2 associated data, so a wrap presented under another epoch
    // fails to authenticate and looks the same as a wrong secret.
    EXPECT_EQ(kdf_error_of([&] { open_wrap(kVault, "pass", 2, 4, v2.check, v2.wrap, kPass); }).kind(),
              KdfErrorKind::BadPassphrase);
    Sealed v1 = seal("pass", kPass, 1, 1);
    // Version 1 does not bind the epoch, so 77 opens a wrap sealed at 1.
    EXPECT_NO_THROW(open_wrap(kVault, "pass", 1, 77, v1.check, v1.wrap, kPass));
}

TEST(OpenWrap, RefusalsWithTheirKindsAndTexts) {
    Sealed s = seal("pass", kPass);
    // Works on a copy, so the good wrap stays intact for the other cases and each row changes only
    // what it names.
    auto with = [&](auto change) {
        Wrap w = s.wrap;
        change(w);
        return w;
    };
    // The 24-character salt text ends in "=="; its first 22 characters are the same data without
    // the padding.
    std::string unpadded_salt = s.wrap.salt.substr(0, 22);
    std::string salt15 = encode_base64(std::string(15, 's'));
    std::string nonce11 = encode_base64(std::string(11, 'n'));
    std::string ct47 = encode_base64(std::string(47, 'c'));
    struct Case {
        std::string_view name;
        Wrap wrap;
        std::string secret;
        std::string vault;
        std::string kind = "pass";
        std::string check;
        KdfErrorKind kind_expected;
        std::string text;  // exact, or prefix when it ends in ": "
    };
    const std::string p(kPass);
    const std::string v(kVault);
    // The over-long secret comes with a bad alg on purpose: its answer is that of a wrong secret,
    // which shows the length is judged before the algorithm. In the two key check rows the wrap
    // does open, so the mismatch is reported as Corrupt and not as a bad passphrase; the truncated
    // check shows that a matching prefix is not enough.
    const Case cases[] = {
        {"wrong secret", s.wrap, "wrong", v, "pass", s.check, KdfErrorKind::BadPassphrase, "wrap did not open"},
        {"other vault", s.wrap, p, "vault-2", "pass", s.check, KdfErrorKind::BadPassphrase, "wrap did not open"},
        {"moved to recovery", s.wrap, p, v, "recovery", s.check, KdfErrorKind::BadPassphrase, "wrap did not open"},
        {"1025-byte secret with bad alg", with([](Wrap& w) { w.alg = "scrypt"; }), std::string(1025, 'x'), v, "pass",
         s.check, KdfErrorKind::BadPassphrase, "wrap did not open"},
        {"alg case", with([](Wrap& w) { w.alg = "Argon2id"; }), p, v, "pass", s.check, KdfErrorKind::Unsupported,
         "wrap alg Argon2id unsupported"},
        {"m 7", with([](Wrap& w) { w.cost = {7, 1, 1}; }), p, v, "pass", s.check, KdfErrorKind::Unsupported,
         "wrap cost out of range (m=7 t=1 p=1)"},
        {"m 262145", with([](Wrap& w) { w.cost = {262145, 1, 1}; }), p, v, "pass", s.check, KdfErrorKind::Unsupported,
         "wrap cost out of range (m=262145 t=1 p=1)"},
        {"t 0", with([](Wrap& w) { w.cost = {64, 0, 1}; }), p, v, "pass", s.check, KdfErrorKind::Unsupported,
         "wrap cost out of range (m=64 t=0 p=1)"},
        {"t 25", with([](Wrap& w) { w.cost = {64, 25, 1}; }), p, v, "pass", s.check, KdfErrorKind::Unsupported,
         "wrap cost out of range (m=64 t=25 p=1)"},
        {"p 0", with([](Wrap& w) { w.cost = {64, 1, 0}; }), p, v, "pass", s.check, KdfErrorKind::Unsupported,
         "wrap cost out of range (m=64 t=1 p=0)"},
        {"p 17", with([](Wrap& w) { w.cost = {64, 1, 17}; }), p, v, "pass", s.check, KdfErrorKind::Unsupported,
         "wrap cost out of range (m=64 t=1 p=17)"},
        {"m 8 with 2 lanes", with([](Wrap& w) { w.cost = {8, 1, 2}; }), p, v, "pass", s.check,
         KdfErrorKind::Unsupported, "argon2 params invalid: "},
        {"unknown norm", with([](Wrap& w) { w.norm = "nfkc"; }), p, v, "pass", s.check, KdfErrorKind::Unsupported,
         "wrap normalization nfkc unsupported"},
        {"salt unpadded", with([&](Wrap& w) { w.salt = unpadded_salt; }), p, v, "pass", s.check,
         KdfErrorKind::Corrupt, "wrap salt not base64: "},
        {"salt 15 bytes", with([&](Wrap& w) { w.salt = salt15; }), p, v, "pass", s.check, KdfErrorKind::Corrupt,
         "wrap salt is 15 bytes, expected 16"},
        {"nonce 11 bytes", with([&](Wrap& w) { w.nonce = nonce11; }), p, v, "pass", s.check, KdfErrorKind::Corrupt,
         "wrap nonce is 11 bytes, expected 12"},
        {"ct 47 bytes", with([&](Wrap& w) { w.ct = ct47; }), p, v, "pass", s.check, KdfErrorKind::Corrupt,
         "wrap ciphertext is 47 bytes, expected 48"},
        {"ct url-safe", with([](Wrap& w) { w.ct[3] = '-'; }), p, v, "pass", s.check, KdfErrorKind::Corrupt,
         "wrap ciphertext not base64: "},
        {"other key check", s.wrap, p, v, "pass", compute_key_check(kVault, make_key(9).view()),
         KdfErrorKind::Corrupt, "unwrapped key does not match keyCheck"},
        {"truncated key check", s.wrap, p, v, "pass", s.check.substr(0, 43), KdfErrorKind::Corrupt,
         "unwrapped key does not match keyCheck"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Version 1 and epoch 1 are the defaults of seal(), so they match the wrap and cannot be
        // the cause of a refusal.
        KdfError e = kdf_error_of([&] { open_wrap(c.vault, c.kind, 1, 1, c.check, c.wrap, c.secret); });
        EXPECT_EQ(e.kind(), c.kind_expected) << e.description();
        if (c.text.ends_with(": ")) {
            EXPECT_TRUE(e.description().starts_with(c.text)) << e.description();
            EXPECT_GT(e.description().size(), c.text.size());
        } else {
            EXPECT_EQ(e.description(), c.text);
        }
    }
    // A tampered tag reads as a wrong secret.
    std::string ct = *decode_base64(s.wrap.ct);
    // Byte 47 is the last of the 48: the encrypted key fills 0 to 31 and the tag 32 to 47.
    ct[47] ^= 0x01;
    Wrap tampered = with([&](Wrap& w) { w.ct = encode_base64(ct); });
    EXPECT_EQ(kdf_error_of([&] { open_wrap(kVault, "pass", 1, 1, s.check, tampered, kPass); }).kind(),
              KdfErrorKind::BadPassphrase);
}

TEST(OpenWrap, CostBoundsAreInclusive) {
    Sealed s = seal("pass", kPass);
    // Valid costs get past the bounds and stop at the (broken) salt, before any derivation.
    for (WrapCost cost : {WrapCost{8, 1, 1}, WrapCost{262144, 24, 16}}) {
        Wrap w = s.wrap;
        w.cost = cost;
        w.salt = "!";
        KdfError e = kdf_error_of([&] { open_wrap(kVault, "pass", 1, 1, s.check, w, kPass); });
        EXPECT_TRUE(e.description().starts_with("wrap salt not base64: ")) << e.description();
    }
    // 1024 bytes are tried (and fail as a wrong secret, not before).
    Wrap w = s.wrap;
    // The unknown alg marks how far the call gets: a 1024-byte secret passes the length check and
    // is stopped here as Unsupported, where 1025 bytes would give BadPassphrase.
    w.alg = "other";
    EXPECT_EQ(kdf_error_of([&] { open_wrap(kVault, "pass", 1, 1, s.check, w, std::string(1024, 'x')); }).kind(),
              KdfErrorKind::Unsupported);
}

TEST(Derive, ParameterAndDerivationFailures) {
    std::string salt(16, 's');
    // Calls derive_kek directly, without the cost limits of open_wrap. That is why zero passes or
    // zero lanes answer with the Argon2 parameter text here and not with "wrap cost out of range".
    auto derive = [&](std::string_view salt_bytes, WrapCost cost) {
        return kdf_error_of([&] { derive_kek(bytes_of("pw"), bytes_of(salt_bytes), cost); }).description();
    };
    EXPECT_TRUE(derive(salt, {8, 1, 2}).starts_with("argon2 params invalid: "));
    EXPECT_TRUE(derive(salt, {8, 0, 1}).starts_with("argon2 params invalid: "));
    EXPECT_TRUE(derive(salt, {8, 1, 0}).starts_with("argon2 params invalid: "));
    // The parameters are valid, but three bytes are below Argon2's minimum salt of eight, so the
    // failure comes from the derivation itself and has its own text.
    EXPECT_TRUE(derive("abc", {8, 1, 1}).starts_with("argon2 derive failed: "));
    EXPECT_EQ(derive_kek(bytes_of("pw"), bytes_of(salt), {8, 1, 1}).size(), 32u);
}

TEST(Argon2id, Rfc9106TestVector) {
    // RFC 9106, section 5.3.
    const std::string password(32, '\x01'), salt(16, '\x02'), secret(8, '\x03'), ad(12, '\x04');
    // 32 KiB for four lanes is exactly the minimum of 8 KiB each. The vector also uses a secret
    // and associated data, which derive_kek has no arguments for, hence the raw function.
    SecretBytes tag = argon2id_raw(bytes_of(password), bytes_of(salt), bytes_of(secret), bytes_of(ad), {32, 3, 4}, 32);
    const unsigned char expected[] = {0x0d, 0x64, 0x0d, 0xf5, 0x8d, 0x78, 0x76, 0x6c, 0x08, 0xc0, 0x37,
                                      0xa3, 0x4a, 0x8b, 0x53, 0xc9, 0xd0, 0x1e, 0xf0, 0x45, 0x2d, 0x75,
                                      0xb6, 0x5e, 0xb5, 0x25, 0x20, 0xe9, 0x6b, 0x01, 0xe6, 0x59};
    EXPECT_TRUE(constant_time_equal(tag.view(), std::as_bytes(std::span(expected))));
}

TEST(Hmac, Rfc4231Vectors) {
    // RFC 4231, test cases 1 and 6.
    auto hex = [](std::span<const std::byte> b) {
        std::string out;
        // Two digits with a leading zero for each byte, so 0x0b prints as 0b and the text keeps
        // its fixed length.
        for (std::byte x : b) out += fmt::format("{:02x}", static_cast<unsigned>(x));
        return out;
    };
    EXPECT_EQ(hex(hmac_sha256(bytes_of(std::string(20, '\x0b')), bytes_of("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // A key of 131 bytes is longer than the 64-byte block of SHA-256, so it is hashed first; the
    // case above covers a key that is used directly.
    EXPECT_EQ(hex(hmac_sha256(bytes_of(std::string(131, '\xaa')),
                              bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"))),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Probe, MeasuresOncePerProcess) {
    std::uint32_t first = kdf_probe_ms();
    // At least 1, even if the derivation took less than a millisecond.
    EXPECT_GE(first, 1u);
    EXPECT_EQ(kdf_probe_ms(), first);
    // The counter shows that the second call returned the stored result; equal times alone could
    // be chance.
    EXPECT_EQ(kdf_probe_derivations_for_test(), 1u);
}

}  // namespace
}  // namespace zolvet::vault_core
