#include "core/base64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <immintrin.h>

namespace zolvet {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Encoding: the two characters of every 12-bit value, so three bytes take
// two look-ups.
using PairTable = std::array<char, 4096 * 2>;
constexpr PairTable make_pairs(std::string_view alphabet) {
    PairTable t{};
    for (std::size_t v = 0; v < 4096; ++v) {
        t[2 * v] = alphabet[v >> 6];
        t[2 * v + 1] = alphabet[v & 63];
    }
    return t;
}
constexpr PairTable kStandardPairs = make_pairs(kStandard);
constexpr PairTable kUrlSafePairs = make_pairs(kUrlSafe);

// Decoding: for each position of a four-character group, the character's
// six bits already shifted into place; a character outside the alphabet
// sets bits above the 24 a group makes, so one test covers all four.
constexpr std::uint32_t kBad = 0xFF000000u;
struct DecodeTable {
    std::array<std::uint32_t, 256> at[4];
};
constexpr DecodeTable make_decode(std::string_view alphabet) {
    DecodeTable t{};
    for (auto& position : t.at) {
        for (auto& v : position) v = kBad;
    }
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        const auto c = static_cast<unsigned char>(alphabet[i]);
        const auto v = static_cast<std::uint32_t>(i);
        t.at[0][c] = v << 18;
        t.at[1][c] = v << 12;
        t.at[2][c] = v << 6;
        t.at[3][c] = v;
    }
    return t;
}
constexpr DecodeTable kStandardDecode = make_decode(kStandard);
constexpr DecodeTable kUrlSafeDecode = make_decode(kUrlSafe);


// Sixteen characters per step with SSSE3 byte shuffles (every x86-64 CPU
// of the last fifteen years has them; checked once at start-up), and
// thirty-two with AVX2 where the CPU has it. Each
// answers how many whole groups it did; the table code does the rest.
const bool kHaveSsse3 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();

__attribute__((target("ssse3"))) std::size_t encode_groups_ssse3(const unsigned char* src, std::size_t groups,
                                                                  std::size_t in_size, char* dst, bool url_safe) {
    // Each 32-bit lane gets bytes b1 b0 b2 b1 of its group; two multiplies
    // move the four 6-bit values to the bottom of the four bytes.
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // Per range of values, what turns the value into its character:
    // 0-25 'A', 26-51 'a', 52-61 '0', then the alphabet's two last ones.
    const __m128i shift = _mm_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        static_cast<char>((url_safe ? '-' : '+') - 62), static_cast<char>((url_safe ? '_' : '/') - 63), 'A', 0, 0);
    std::size_t g = 0;
    // A load reads 16 bytes for the 12 it uses: never past the input.
    for (; g + 4 <= groups && g * 3 + 16 <= in_size; g += 4) {
        __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + g * 3));
        in = _mm_shuffle_epi8(in, spread);
        const __m128i ac = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
        const __m128i bd = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
        const __m128i values = _mm_or_si128(ac, bd);
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
        range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
        const __m128i text = _mm_add_epi8(values, _mm_shuffle_epi8(shift, range));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + g * 4), text);
    }
    return g;
}

// The standard alphabet only; stops (answering false) at a block holding
// any other byte, which the caller then refuses.
__attribute__((target("ssse3"))) bool decode_groups_ssse3(const unsigned char* src, std::size_t groups,
                                                          unsigned char* dst, std::size_t room, std::size_t& done) {
    // A byte is valid when its low-nibble class and its high-nibble class
    // share no bit.
    const __m128i lo_class = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                           0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i hi_class = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10);
    // What to add to a valid character, by its high nibble ('/' one below).
    const __m128i roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t g = 0;
    // A store writes 16 bytes for the 12 it makes: never past the room.
    for (; g + 4 <= groups && g * 3 + 16 <= room; g += 4) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + g * 4));
        const __m128i hi = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
        const __m128i lo = _mm_and_si128(in, nibble);
        const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(lo_class, lo), _mm_shuffle_epi8(hi_class, hi));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) {
            done = g;
            return false;
        }
        const __m128i slash = _mm_cmpeq_epi8(in, _mm_set1_epi8(0x2f));
        const __m128i values = _mm_add_epi8(in, _mm_shuffle_epi8(roll, _mm_add_epi8(slash, hi)));
        // Pairs of 6-bit values to 12 bits, pairs of those to the 24 bits of
        // a group, then the three bytes of each group in order.
        const __m128i twelve = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i bits = _mm_madd_epi16(twelve, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + g * 3), _mm_shuffle_epi8(bits, pack));
    }
    done = g;
    return true;
}

const bool kHaveAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

// The same as encode_groups_ssse3, thirty-two characters per step: each
// 128-bit half takes twelve bytes and shuffles within itself.
__attribute__((target("avx2"))) std::size_t encode_groups_avx2(const unsigned char* src, std::size_t groups,
                                                                std::size_t in_size, char* dst, bool url_safe) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4,
                                            7, 6, 8, 7, 10, 9, 11, 10);
    const char plus = static_cast<char>((url_safe ? '-' : '+') - 62);
    const char slash = static_cast<char>((url_safe ? '_' : '/') - 63);
    const __m256i shift = _mm256_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        plus, slash, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '0' - 52, plus, slash, 'A', 0, 0);
    std::size_t g = 0;
    // Two loads of 16 bytes for the 24 used: never past the input.
    for (; g + 8 <= groups && g * 3 + 28 <= in_size; g += 8) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + g * 3));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + g * 3 + 12));
        __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        in = _mm256_shuffle_epi8(in, spread);
        const __m256i ac =
            _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
        const __m256i bd =
            _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(ac, bd);
        __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
        range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(shift, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + g * 4), text);
    }
    return g;
}

// The same as decode_groups_ssse3, thirty-two characters per step: each
// 128-bit half works as there, and a last permute joins the halves' twelve
// bytes.
__attribute__((target("avx2"))) bool decode_groups_avx2(const unsigned char* src, std::size_t groups,
                                                        unsigned char* dst, std::size_t room, std::size_t& done) {
    const __m256i lo_class = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                              0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                              0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i hi_class = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                          -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                          9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    std::size_t g = 0;
    // A store writes 32 bytes for the 24 it makes: never past the room.
    for (; g + 8 <= groups && g * 3 + 32 <= room; g += 8) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + g * 4));
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
        const __m256i lo = _mm256_and_si256(in, nibble);
        const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(lo_class, lo), _mm256_shuffle_epi8(hi_class, hi));
        if (!_mm256_testz_si256(bad, bad)) {
            done = g;
            return false;
        }
        const __m256i slash = _mm256_cmpeq_epi8(in, _mm256_set1_epi8(0x2f));
        const __m256i values = _mm256_add_epi8(in, _mm256_shuffle_epi8(roll, _mm256_add_epi8(slash, hi)));
        const __m256i twelve = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i bits = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bits, pack), join);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + g * 3), packed);
    }
    done = g;
    return true;
}

}  // namespace

std::size_t encode_base64_to(std::string_view in, char* out, Base64Alphabet alphabet, Base64Padding padding) {
    const PairTable& pairs = alphabet == Base64Alphabet::Standard ? kStandardPairs : kUrlSafePairs;
    const std::size_t whole = in.size() / 3;
    const std::size_t rest = in.size() - whole * 3;
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    char* dst = out;
    std::size_t g = 0;
    const bool url_safe = alphabet == Base64Alphabet::UrlSafe;
    if (kHaveAvx2) {
        g = encode_groups_avx2(src, whole, in.size(), dst, url_safe);
        src += g * 3;
        dst += g * 4;
    }
    if (kHaveSsse3) {
        const std::size_t more = encode_groups_ssse3(src, whole - g, in.size() - g * 3, dst, url_safe);
        g += more;
        src += more * 3;
        dst += more * 4;
    }
    for (; g < whole; ++g, src += 3, dst += 4) {
        const std::uint32_t v = std::uint32_t{src[0]} << 16 | std::uint32_t{src[1]} << 8 | src[2];
        std::memcpy(dst, &pairs[2 * (v >> 12)], 2);
        std::memcpy(dst + 2, &pairs[2 * (v & 0xFFF)], 2);
    }
    if (rest > 0) {
        const std::uint32_t v = std::uint32_t{src[0]} << 16 | (rest == 2 ? std::uint32_t{src[1]} << 8 : 0);
        std::memcpy(dst, &pairs[2 * (v >> 12)], 2);
        if (rest == 2) dst[2] = pairs[2 * (v & 0xFFF)];
        if (padding == Base64Padding::Required) {
            if (rest == 1) dst[2] = '=';
            dst[3] = '=';
        }
    }
    return base64_encoded_size(in.size(), padding);
}

std::string encode_base64(std::string_view in, Base64Alphabet alphabet, Base64Padding padding) {
    std::string out(base64_encoded_size(in.size(), padding), '\0');
    encode_base64_to(in, out.data(), alphabet, padding);
    return out;
}

std::string encode_base64(std::span<const std::byte> bytes, Base64Alphabet alphabet, Base64Padding padding) {
    return encode_base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), alphabet, padding);
}

std::optional<std::size_t> decode_base64_into(std::string_view text, std::span<std::byte> out, Base64Alphabet alphabet,
                                              Base64Padding padding) {
    if (out.size() < base64_decoded_capacity(text.size())) throw std::length_error("base64 output buffer too small");
    const DecodeTable& t = alphabet == Base64Alphabet::Standard ? kStandardDecode : kUrlSafeDecode;
    const std::size_t len = text.size();
    std::size_t pad = 0;
    if (padding == Base64Padding::Required) {
        if (len % 4 != 0) return std::nullopt;
        if (len >= 1 && text[len - 1] == '=') ++pad;
        if (len >= 2 && text[len - 2] == '=') ++pad;
    } else if (len % 4 == 1) {
        return std::nullopt;
    }
    // What is left after the padding: whole groups, then 0, 2 or 3
    // characters (a '=' among them is refused as outside the alphabet).
    const std::size_t data_len = len - pad;
    const std::size_t groups = data_len / 4;
    const std::size_t rest = data_len % 4;
    if (rest == 1) return std::nullopt;
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    std::size_t g = 0;
    if (alphabet == Base64Alphabet::Standard) {
        // Wide blocks first, then narrow ones for what is left of them.
        std::size_t done = 0;
        if (kHaveAvx2 && !decode_groups_avx2(src, groups, dst, out.size(), done)) return std::nullopt;
        g = done;
        done = 0;
        if (kHaveSsse3 && !decode_groups_ssse3(src + g * 4, groups - g, dst + g * 3, out.size() - g * 3, done)) {
            return std::nullopt;
        }
        g += done;
        src += g * 4;
        dst += g * 3;
    }
    for (; g < groups; ++g, src += 4, dst += 3) {
        const std::uint32_t v = t.at[0][src[0]] | t.at[1][src[1]] | t.at[2][src[2]] | t.at[3][src[3]];
        if (v & kBad) return std::nullopt;
        dst[0] = static_cast<unsigned char>(v >> 16);
        dst[1] = static_cast<unsigned char>(v >> 8);
        dst[2] = static_cast<unsigned char>(v);
    }
    if (rest > 0) {
        std::uint32_t v = t.at[0][src[0]] | t.at[1][src[1]];
        if (rest == 3) v |= t.at[2][src[2]];
        if (v & kBad) return std::nullopt;
        // Leftover bits must be zero: "Zg==" is canonical, "Zh==" is not.
        if (rest == 2 && (v & 0xFFFF) != 0) return std::nullopt;
        if (rest == 3 && (v & 0xFF) != 0) return std::nullopt;
        dst[0] = static_cast<unsigned char>(v >> 16);
        if (rest == 3) dst[1] = static_cast<unsigned char>(v >> 8);
    }
    return groups * 3 + (rest == 0 ? 0 : rest - 1);
}

std::optional<std::string> decode_base64(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
    std::string out(base64_decoded_capacity(text.size()), '\0');
    std::optional<std::size_t> n =
        decode_base64_into(text, std::as_writable_bytes(std::span<char>(out.data(), out.size())), alphabet, padding);
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

}  // namespace zolvet
