// UTF-8 repair for bytes that should be text but may not be (file contents,
// decoded percent escapes), and encoding one code point.
#pragma once

#include <string>
#include <string_view>

namespace zolvet {

// The bytes with every maximal invalid subsequence replaced by U+FFFD, as
// the WHATWG decoder does; valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// The same answer as utf8_lossy, for bytes the caller gives up: valid input
// is moved through without a copy, and only from the first invalid byte on
// is anything rewritten.
std::string utf8_lossy_moved(std::string&& bytes);

// The length of the longest prefix of `bytes` that is well-formed UTF-8:
// utf8_lossy keeps that much unchanged.
std::size_t utf8_valid_prefix(std::string_view bytes);

// One piece of the lossy decoding, starting at a byte >= 0x80 at `i`: a
// whole well-formed sequence (`valid`), or the maximal invalid subsequence
// that one U+FFFD replaces. Inline: the decoders call it per sequence.
struct Utf8Piece {
    std::size_t length;
    bool valid;
};

inline Utf8Piece utf8_piece_at(std::string_view bytes, std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const unsigned char b = p[i];
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        if (j >= n || p[j] < min || p[j] > max) return {j - i, false};  // the valid prefix that broke off
    }
    return {j - i, true};
}

// Appends the UTF-8 bytes of one code point (at most U+10FFFF; surrogates
// are the caller's to refuse).
void append_utf8(std::string& out, char32_t cp);

}  // namespace zolvet
