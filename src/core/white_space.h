// Trimming by the Unicode White_Space property, for texts that arrive from
// outside (links, file names). Works on UTF-8; a byte that does not start a
// well-formed sequence counts as a non-blank character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zolvet {

// Whether `cp` has the Unicode White_Space property.
constexpr bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

namespace detail {

// Decodes the code point at `s[i]`; answers its byte length, or 0 when the
// bytes there are not well-formed UTF-8.
constexpr std::size_t decode_utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace detail

// Calls `fn(code_point, bytes)` for each character of `text`; a byte that
// does not start a well-formed sequence passes alone, as U+FFFD.
template <class F>
constexpr void for_each_code_point(std::string_view text, F&& fn) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(text, i, cp);
        if (len == 0) {
            cp = 0xFFFD;
            len = 1;
        }
        fn(cp, text.substr(i, len));
        i += len;
    }
}

// The first `limit` code points of `text`; a byte that does not start a
// well-formed UTF-8 sequence counts as one, so a cut never splits a character.
constexpr std::string_view first_code_points(std::string_view text, std::size_t limit) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < limit && i < text.size(); ++n) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(text, i, cp);
        i += len == 0 ? 1 : len;
    }
    return text.substr(0, i);
}

// `text` without White_Space characters at either end.
constexpr std::string_view trim_white_space(std::string_view text) {
    std::size_t first = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(text, i, cp);
        bool blank = len != 0 && is_white_space(cp);
        if (len == 0) len = 1;
        if (!blank) {
            if (first == text.size()) first = i;
            end = i + len;
        }
        i += len;
    }
    if (first == text.size()) return text.substr(0, 0);
    return text.substr(first, end - first);
}

}  // namespace zolvet
