/*
 * Checks the Base64 encoder and decoder in both alphabets, with and without padding, first against
 * fixed strings and then against a slow coder written here. reference_encode and reference_decode
 * take the alphabet as a plain string and call none of the tested functions, so the last test can
 * compare the two on random bytes and on damaged text. Both decoders report a refusal as an empty
 * optional, which lets one equality check cover accepted and refused input alike. The random
 * generators have fixed seeds, so a failure repeats on the next run.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace zolvet {
namespace {

struct Vector {
    std::string_view plain;
    std::string_view encoded;
};
// The lengths run from 0 to 6 bytes, so each tail occurs at least twice: no padding at 0, 3 and 6,
// two signs at 1 and 4, one sign at 2 and 5.
constexpr Vector kVectors[] = {  // RFC 4648, section 10
    {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, KnownVectorsBothWays) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.encoded);
        EXPECT_EQ(encode_base64(v.plain), v.encoded);
        EXPECT_EQ(decode_base64(v.encoded), std::string(v.plain));
    }
}

TEST(Base64, RefusesNonCanonicalText) {
    // Several of these differ from valid text only in form. "Zh==" would give the same "f" as
    // "Zg==", but its last four bits are 0001 instead of zero; accepting it would give one value
    // two spellings. "Zm8+_w==" mixes the two alphabets, and "Zg==Zg==" has padding before the
    // end.
    const char* bad[] = {"Zg", "Zg=", "Zh==", "Zm9v\n", " Zm9v", "Zm9=v", "Zg==Zg==", "Z===", "Zm8+_w==", "====", "Zm9"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decode_base64(text), std::nullopt);
    }
}

TEST(Base64, UrlSafeWithoutPadding) {
    // The bits of FB FF BF split into 62, 63, 62, 63, the two values on which the alphabets
    // differ, hence "-_-_" here and "+/+/" in the standard one.
    std::string bytes("\xfb\xff\xbf", 3);
    EXPECT_EQ(encode_base64(bytes, Base64Alphabet::UrlSafe, Base64Padding::None), "-_-_");
    EXPECT_EQ(decode_base64("-_-_", Base64Alphabet::UrlSafe, Base64Padding::None), bytes);
    EXPECT_EQ(decode_base64("Zg", Base64Alphabet::UrlSafe, Base64Padding::None), "f");
    EXPECT_EQ(decode_base64("+/+/", Base64Alphabet::UrlSafe, Base64Padding::None), std::nullopt);
    EXPECT_EQ(decode_base64("Zg==", Base64Alphabet::UrlSafe, Base64Padding::None), std::nullopt);
}

TEST(Base64, AllByteValuesAndEveryTailInEachForm) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(encode_base64(all).substr(0, 24), "AAECAwQFBgcICQoLDA0ODxAR");
    // Character 300 starts the group of byte 225 (300 / 4 * 3), so the text begins with E1 E2 E3.
    // 256 bytes are 85 groups of three and one byte over, which is why it ends in "==".
    EXPECT_EQ(encode_base64(all).substr(300), "4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==");
    EXPECT_EQ(encode_base64(std::string("\xfb\xff"), Base64Alphabet::UrlSafe, Base64Padding::None), "-_8");
    EXPECT_EQ(encode_base64(std::string("\xfb"), Base64Alphabet::UrlSafe, Base64Padding::Required), "-w==");
    EXPECT_EQ(encode_base64(std::string("\xfb\xff"), Base64Alphabet::Standard, Base64Padding::None), "+/8");
    // A refusal becomes "-", which cannot equal the expected bytes, so it fails the check without
    // an empty optional being read.
    EXPECT_EQ(decode_base64("+/8=").value_or("-"), "\xfb\xff");
    EXPECT_EQ(decode_base64("-_8", Base64Alphabet::UrlSafe, Base64Padding::None).value_or("-"), "\xfb\xff");
    EXPECT_EQ(decode_base64("-_9", Base64Alphabet::UrlSafe, Base64Padding::None), std::nullopt);  // leftover bits
}

TEST(Base64, DecodesIntoTheCallersBuffer) {
    std::mt19937 random(11);
    for (Base64Padding padding : {Base64Padding::Required, Base64Padding::None}) {
        for (std::size_t size = 0; size < 40; ++size) {
            std::string bytes(size, '\0');
            for (char& c : bytes) c = static_cast<char>(random());
            const std::string text = encode_base64(bytes, Base64Alphabet::Standard, padding);
            // Exactly the room the capacity names: decoding writes no further.
            std::vector<std::byte> out(base64_decoded_capacity(text.size()) + 1, std::byte{0xAA});
            // The span leaves out the last byte of the buffer, which keeps its 0xAA unless the
            // decoder writes past the room it was given.
            std::optional<std::size_t> n =
                decode_base64_into(text, std::span(out).first(out.size() - 1), Base64Alphabet::Standard, padding);
            ASSERT_EQ(n, size) << size;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), *n), bytes) << size;
            EXPECT_EQ(out.back(), std::byte{0xAA}) << size;
            // The room is judged by the length of the text, not by the bytes it really holds: one
            // byte and three bytes both encode to four padded characters, so a room one short of
            // the capacity throws even where the single byte would fit. With a buffer of one byte
            // there is no smaller room to try, and size() - 2 would wrap around.
            if (out.size() > 1) {
                EXPECT_THROW(decode_base64_into(text, std::span(out).first(out.size() - 2), Base64Alphabet::Standard,
                                                padding),
                             std::length_error)
                    << size;
            }
        }
    }
    // There is room enough for each of these texts, so the refusal has to come from the text
    // itself as nullopt, not from the length as an exception.
    std::vector<std::byte> out(16);
    for (const char* text : {"Zg", "Zh==", "Zm9v\n", "Zm9=v", "-_8="}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decode_base64_into(text, out), std::nullopt);
    }
}

// The plain bit-at-a-time coder: what the table-driven one must match,
// acceptance and refusals included.
std::string reference_encode(std::string_view in, std::string_view chars, bool pad) {
    std::string out;
    // Bits already written are never cleared: they move up and fall off the top of the unsigned
    // value, and the mask of 63 hides them. At most 12 bits are pending at a time.
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = acc << 8 | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(chars[acc >> bits & 63]);
        }
    }
    // The rest is filled up with zero bits on the right. For "f" (01100110) the loop writes
    // 011001, "Z"; the 10 left over becomes 100000, "g".
    if (bits > 0) out.push_back(chars[acc << (6 - bits) & 63]);
    while (pad && out.size() % 4 != 0) out.push_back('=');
    return out;
}

// Refuses a wrong length, a character outside the alphabet and leftover bits that are not zero.
// The padding sign is in neither alphabet string, so one that is not counted as padding is refused
// by the lookup.
std::optional<std::string> reference_decode(std::string_view text, std::string_view chars, bool pad_required) {
    std::size_t len = text.size(), pad = 0;
    if (pad_required) {
        if (len % 4 != 0) return std::nullopt;
        // At most two signs at the end count as padding. "Z===" therefore leaves "Z=" to decode,
        // and its "=" is refused below.
        if (len >= 1 && text[len - 1] == '=') ++pad;
        if (len >= 2 && text[len - 2] == '=') ++pad;
    } else if (len % 4 == 1) {
        // A single character left over carries six bits, too few for a byte.
        return std::nullopt;
    }
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < len - pad; ++i) {
        auto at = chars.find(text[i]);
        if (at == std::string_view::npos) return std::nullopt;
        acc = acc << 6 | static_cast<std::uint32_t>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits & 0xFF));
        }
    }
    // Two or four bits can be left after the last whole byte, and the encoder sets them to zero.
    // "Zh==" leaves 0001 and is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

TEST(Base64, RoundTripsAndRefusalsMatchThePlainCoder) {
    // The string must spell the same alphabet as the enum beside it, since the reference coder
    // sees only the string.
    struct Form {
        Base64Alphabet alphabet;
        Base64Padding padding;
        std::string_view chars;
    };
    const Form forms[] = {
        {Base64Alphabet::Standard, Base64Padding::Required, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
        {Base64Alphabet::Standard, Base64Padding::None, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
        {Base64Alphabet::UrlSafe, Base64Padding::Required, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
        {Base64Alphabet::UrlSafe, Base64Padding::None, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
    };
    std::mt19937 random(7);
    // The length is given because the string holds a zero byte, at which a plain literal would
    // end.
    const std::string swaps = std::string("=+/-_ \n\0A\x80\xff", 11);
    for (const Form& form : forms) {
        const bool pad = form.padding == Base64Padding::Required;
        for (std::size_t size = 0; size < 200; ++size) {
            std::string bytes(size, '\0');
            for (char& c : bytes) c = static_cast<char>(random());
            const std::string text = encode_base64(bytes, form.alphabet, form.padding);
            ASSERT_EQ(text, reference_encode(bytes, form.chars, pad)) << size;
            ASSERT_EQ(decode_base64(text, form.alphabet, form.padding), bytes) << size;
            // In place: exactly the encoded length, nothing past it.
            std::string room(base64_encoded_size(size, form.padding) + 1, '#');
            ASSERT_EQ(encode_base64_to(bytes, room.data(), form.alphabet, form.padding), room.size() - 1) << size;
            ASSERT_EQ(room, text + "#") << size;
            // Every character replaced, in the wide middle blocks as in the
            // last group: accepted or refused exactly as the plain coder does.
            for (std::size_t at = 0; at < text.size(); at += (at + 4 < text.size() && size > 48) ? 7 : 1) {
                // Not each swap does damage: "A" is valid in both alphabets and may even be the
                // character already there. In long texts the step of 7 still reaches all four
                // places of a group, as 7 and 4 share no factor.
                for (char swap : swaps) {
                    std::string bent = text;
                    bent[at] = swap;
                    ASSERT_EQ(decode_base64(bent, form.alphabet, form.padding),
                              reference_decode(bent, form.chars, pad))
                        << size << " " << at << " " << int(swap);
                }
            }
            // Cut short by one and two characters, and one too many.
            for (const std::string& bent : {text.substr(0, text.size() > 0 ? text.size() - 1 : 0),
                                            text.substr(0, text.size() > 1 ? text.size() - 2 : 0), text + "A"}) {
                // With required padding, each of these lengths is refused unless the text was
                // empty. Without it the outcome can hang on the leftover bits: "Zm9v" cut to "Zm9"
                // leaves 01 and is refused.
                ASSERT_EQ(decode_base64(bent, form.alphabet, form.padding), reference_decode(bent, form.chars, pad))
                    << size;
            }
        }
    }
}

}  // namespace
}  // namespace zolvet
