/*
 * Repairs and measures UTF-8, and encodes single code points. The lossy path copies ASCII runs
 * whole and asks utf8_piece_at about anything else, while utf8_valid_prefix makes the same check
 * by itself and writes no output. utf8_lossy_moved joins the two: it measures first and repairs
 * just the tail.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace zolvet {

namespace {

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            // A run of ASCII goes in one append: large text bodies are mostly ASCII.
            std::size_t end = i + 1;
            while (end < n && p[end] < 0x80) ++end;
            out.append(bytes.data() + i, end - i);
            i = end;
            continue;
        }
        const Utf8Piece piece = utf8_piece_at(bytes, i);
        if (piece.valid) {
            out.append(bytes.substr(i, piece.length));
        } else {
            out += kReplacement;  // one replacement for the valid prefix that broke off
        }
        // A piece is at least one byte long, so the loop moves on even past a stray byte. With E2
        // 82 7A the piece is the two bytes E2 82, and 7A is read next as ASCII.
        i += piece.length;
    }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

std::size_t utf8_valid_prefix(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time: large text bodies are mostly ASCII.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            // The mask tests the top bit of all eight bytes at once, whatever the byte order; a
            // hit leaves the word to the steps below.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i == n) break;
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the same table as utf8_lossy
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        // i + need is the index of the sequence's last byte, so a sequence cut off by the end is
        // left out whole: "a" and then C3 gives 1.
        if (i + need >= n) return i;
        for (std::size_t k = 1; k <= need; ++k) {
            const unsigned char c = p[i + k];
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return i;
        }
        i += need + 1;
    }
    return n;
}

std::string utf8_lossy_moved(std::string&& bytes) {
    const std::size_t valid = utf8_valid_prefix(bytes);
    if (valid == bytes.size()) return std::move(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    // The prefix ends between two sequences, so decoding the tail alone gives what decoding the
    // whole would.
    out.append(bytes, 0, valid);
    append_utf8_lossy(out, std::string_view(bytes).substr(valid));
    return out;
}

// The lead byte tells the length and every later byte carries six bits: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace zolvet
