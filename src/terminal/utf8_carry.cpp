#include "terminal/utf8_carry.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/utf8.h"

namespace zolvet::terminal {
namespace {

// How many bytes at the end of `buf` start a sequence that is not complete yet.
std::size_t incomplete_tail(std::string_view buf) {
    std::size_t examined = std::min<std::size_t>(3, buf.size());
    for (std::size_t i = 1; i <= examined; ++i) {
        auto byte = static_cast<unsigned char>(buf[buf.size() - i]);
        if (byte >= 0x80 && byte <= 0xBF) continue;
        std::size_t length = byte >= 0xC0 && byte <= 0xDF   ? 2
                             : byte >= 0xE0 && byte <= 0xEF ? 3
                             : byte >= 0xF0 && byte <= 0xF7 ? 4
                                                            : 0;
        return length > i ? i : 0;
    }
    return 0;
}

// Terminal output is mostly ASCII: checked a word at a time, it needs no
// repair pass and no second copy.
bool is_ascii(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if (word & 0x8080808080808080ULL) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) & 0x80) return false;
    }
    return true;
}

}  // namespace

std::string utf8_carry_split(std::string& carry, std::string_view chunk) {
    std::string buf = std::move(carry);
    carry.clear();
    buf.append(chunk);
    std::size_t held = incomplete_tail(buf);
    carry.assign(buf, buf.size() - held, held);
    buf.resize(buf.size() - held);
    if (is_ascii(buf)) return buf;
    return utf8_lossy(buf);
}

std::string utf8_carry_flush(std::string& carry) {
    std::string text = utf8_lossy(carry);
    carry.clear();
    return text;
}

}  // namespace zolvet::terminal
