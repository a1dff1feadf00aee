/*
 * Turns bytes into hex text and back, two digits a byte, high half first. Digests and byte spans
 * are viewed as characters and go through the one string_view encoder.
 */
#include "core/hex.h"

#include <openssl/sha.h>

#include <fmt/format.h>

namespace zolvet {
namespace {
// The digit's value, 0 to 15, or -1 for any other character, so callers need only test the sign.
int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that a byte from 0x80 up shifts to an index of 8 to 15 and not a negative one.
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string to_hex(std::span<const std::byte> bytes) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

HexDecoded try_decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return {false, "odd number of digits"};
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]);
        int lo = digit(text[i + 1]);
        // The high digit is tested first, so the error names the leftmost bad character.
        if (hi < 0) return {false, fmt::format("invalid character '{}' at position {}", text[i], i)};
        if (lo < 0) return {false, fmt::format("invalid character '{}' at position {}", text[i + 1], i + 1)};
        // "4f" gives 4 << 4 | 15, which is 0x4f.
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return {true, std::move(out)};
}

}  // namespace zolvet
