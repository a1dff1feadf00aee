#include "core/json_string.h"

#include <algorithm>
#include <cstdint>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "core/utf8.h"
#include "core/white_space.h"

namespace zolvet {
namespace {

[[noreturn]] void bad_string(std::string_view why) { throw JsonParseError(fmt::format("invalid string: {}", why)); }

// How many bytes at the start of p[0, n) need no second look: printable
// ASCII other than the backslash and the quote. Checked sixteen bytes at a
// time, so a long argument (Base64 text) is read at memory speed: a signed
// compare below 0x20 catches both the control bytes and every byte of 0x80
// and above.
std::size_t plain_prefix(const char* p, std::size_t n) {
    std::size_t k = 0;
#ifdef __SSE2__
    const __m128i below = _mm_set1_epi8(0x20);
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i quote = _mm_set1_epi8('"');
    auto special = [&](std::size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        return _mm_or_si128(_mm_cmplt_epi8(v, below),
                            _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, quote)));
    };
    for (; k + 64 <= n; k += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(special(k), special(k + 16)),
                                         _mm_or_si128(special(k + 32), special(k + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
    }
    for (; k + 16 <= n; k += 16) {
        if (const int m = _mm_movemask_epi8(special(k)); m != 0) return k + static_cast<std::size_t>(__builtin_ctz(m));
    }
#endif
    while (k < n) {
        const auto b = static_cast<unsigned char>(p[k]);
        if (b < 0x20 || b >= 0x80 || b == '\\' || b == '"') break;
        ++k;
    }
    return k;
}

}  // namespace

// One past the closing quote of the string starting at t[i], or npos: the
// first quote after an even run of backslashes.
std::size_t json_string_end(std::string_view t, std::size_t i) {
    for (std::size_t q = t.find('"', i + 1); q != std::string_view::npos; q = t.find('"', q + 1)) {
        std::size_t backslashes = 0;
        while (q - backslashes > i + 1 && t[q - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return q + 1;
    }
    return std::string_view::npos;
}

// Decodes the string text at the start of `body`, up to its closing quote,
// into `out`, which the caller has sized: decoding never makes a text
// longer. Answers where the closing quote is in `body`, or body.size() when
// there is none. One pass: each stretch of plain bytes is checked and then
// copied while it is still in the cache, so the text is read from memory
// once, and the same pass finds where the string ends.
std::size_t decode_json_string_body(std::string_view body, std::string& out) {
    auto hex4 = [&](std::size_t at) -> char32_t {
        if (at + 4 > body.size()) bad_string("'\\u' must be followed by 4 hex digits");
        char32_t v = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            const char c = body[k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
            else bad_string("'\\u' must be followed by 4 hex digits");
        }
        return v;
    };
    // Stretches are copied in pieces of this size, small enough to stay in
    // the cache between the check and the copy.
    constexpr std::size_t kStretch = 16 * 1024;
    const char* p = body.data();
    const std::size_t n = body.size();
    std::size_t copy_from = 0;  // bytes [copy_from, i) are checked and not yet copied
    std::size_t i = 0;
    while (i < n) {
        const std::size_t stop = std::min(n, i + kStretch);
        i += plain_prefix(p + i, stop - i);
        if (i - copy_from >= kStretch) {
            out.append(p + copy_from, i - copy_from);
            copy_from = i;
        }
        if (i == stop) continue;
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '"') {
            out.append(p + copy_from, i - copy_from);
            return i;
        }
        if (c == '\\') {
            out.append(p + copy_from, i - copy_from);
            const char e = i + 1 < n ? p[i + 1] : '\0';
            i += 2;
            copy_from = i;
            switch (e) {
            case '"':
            case '\\':
            case '/': out.push_back(e); continue;
            case 'b': out.push_back('\b'); continue;
            case 'f': out.push_back('\f'); continue;
            case 'n': out.push_back('\n'); continue;
            case 'r': out.push_back('\r'); continue;
            case 't': out.push_back('\t'); continue;
            case 'u': break;
            default: bad_string("forbidden character after backslash");
            }
            char32_t cp = hex4(i);
            i += 4;
            if (cp >= 0xDC00 && cp <= 0xDFFF) bad_string("surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (i + 1 >= n || p[i] != '\\' || p[i + 1] != 'u') {
                    bad_string("surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
                }
                const char32_t low = hex4(i + 2);
                if (low < 0xDC00 || low > 0xDFFF) {
                    bad_string("surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
            append_utf8(out, cp);
            copy_from = i;
            continue;
        }
        if (c < 0x20) bad_string("control characters must be escaped");
        char32_t cp = 0;
        const std::size_t len = detail::decode_utf8_at(body, i, cp);
        if (len == 0) bad_string("ill-formed UTF-8 byte");
        i += len;
    }
    out.append(p + copy_from, n - copy_from);
    return n;
}

}  // namespace zolvet
