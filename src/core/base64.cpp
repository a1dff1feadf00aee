#include "core/base64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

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

}  // namespace

std::string encode_base64(std::string_view in, Base64Alphabet alphabet, Base64Padding padding) {
    const PairTable& pairs = alphabet == Base64Alphabet::Standard ? kStandardPairs : kUrlSafePairs;
    const std::size_t whole = in.size() / 3;
    const std::size_t rest = in.size() - whole * 3;
    std::size_t length = whole * 4;
    if (rest > 0) length += padding == Base64Padding::Required ? 4 : rest + 1;
    std::string out(length, '\0');
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    char* dst = out.data();
    for (std::size_t g = 0; g < whole; ++g, src += 3, dst += 4) {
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
    for (std::size_t g = 0; g < groups; ++g, src += 4, dst += 3) {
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
