/*
 * Prepares secret text by way of ICU, turning UTF-8 into UTF-16 and back around the calls that
 * need it. nfc_normalize converts the whole text at once, while lower_each_code_point decodes and
 * maps one code point at a time. Both collect their result through append_utf8, which adds to what
 * is already there. next_code_point is the shared decoder and also drives the counting.
 */
#include "vault/crypto/unicode.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace zolvet::vault_core {
namespace {

using SecretU16 = std::vector<UChar, WipingAllocator<UChar>>;

SecretU16 to_utf16(std::string_view utf8) {
    // The extra unit leaves room for the terminating zero; the resize below cuts it off again. A
    // failed conversion gives an empty text.
    SecretU16 out(utf8.size() + 1);
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    // UTF-16 never needs more units than the UTF-8 text has bytes.
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return out;
}

void append_utf8(const UChar* text, int32_t length, SecretText& out) {
    std::size_t base = out.size();
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair takes four for its two
    // units. For a lone U+00E9 the buffer grows by 3 + 1 bytes and is then cut to the 2 written;
    // on failure it returns to its old length.
    out.resize(base + static_cast<std::size_t>(length) * 3 + 1);
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data() + base, static_cast<int32_t>(out.size() - base), &written, text, length, 0xFFFD,
                       nullptr, &status);
    out.resize(U_SUCCESS(status) ? base + static_cast<std::size_t>(written) : base);
}

}  // namespace

char32_t next_code_point(std::string_view utf8, std::size_t& pos) {
    UChar32 c = 0;
    int32_t i = static_cast<int32_t>(pos);
    // `pos` must be below the text's size. U8_NEXT then moves on by at least one byte, even over
    // an ill-formed sequence, so loops that run until the end of the text finish.
    U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), i, static_cast<int32_t>(utf8.size()), c);
    pos = static_cast<std::size_t>(i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::size_t count_code_points(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < utf8.size(); ++count) next_code_point(utf8, pos);
    return count;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

SecretText nfc_normalize(std::string_view utf8) {
    SecretText out;
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    // Converted before the status is looked at, because the fallback needs it too; bad sequences
    // are therefore replaced by U+FFFD on each path.
    SecretU16 source = to_utf16(utf8);
    if (U_FAILURE(status)) {  // ICU data missing: keep the text as read
        append_utf8(source.data(), static_cast<int32_t>(source.size()), out);
        return out;
    }
    // NFC can grow a text by at most three times its UTF-16 length.
    SecretU16 normalized(source.size() * 3 + 1);
    int32_t length = unorm2_normalize(nfc, source.data(), static_cast<int32_t>(source.size()), normalized.data(),
                                      static_cast<int32_t>(normalized.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {  // not expected, but never fall back to an unnormalised text
        // ICU functions return at once when handed a failed status, so it must be cleared before
        // the second try. `length` already holds the size the first call asked for.
        status = U_ZERO_ERROR;
        normalized.resize(static_cast<std::size_t>(length) + 1);
        length = unorm2_normalize(nfc, source.data(), static_cast<int32_t>(source.size()), normalized.data(),
                                  static_cast<int32_t>(normalized.size()), &status);
    }
    if (U_FAILURE(status)) {
        append_utf8(source.data(), static_cast<int32_t>(source.size()), out);
        return out;
    }
    // Passes the written length, as the buffer is larger than the text and ends in unused units.
    append_utf8(normalized.data(), length, out);
    return out;
}

SecretText lower_each_code_point(std::string_view utf8) {
    SecretText out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        std::size_t start = pos;
        char32_t c = next_code_point(utf8, pos);
        // ASCII skips ICU: 'A' is 65 and becomes 97, 'a'.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            continue;
        }
        UChar single[2];
        int32_t single_length = 0;
        // The macro checks nothing, but the decoder yields only Unicode scalar values, which fit
        // in two units.
        U16_APPEND_UNSAFE(single, single_length, static_cast<UChar32>(c));
        UChar lowered[8];  // a full mapping is at most three code points
        UErrorCode status = U_ZERO_ERROR;
        // The root locale ("") and a lone code point: no language or context rules apply.
        int32_t n = u_strToLower(lowered, 8, single, single_length, "", &status);
        // Keeps the original bytes from `start` to `pos`, so a failed mapping loses no character.
        if (U_FAILURE(status)) {
            out.insert(out.end(), utf8.begin() + static_cast<std::ptrdiff_t>(start), utf8.begin() + static_cast<std::ptrdiff_t>(pos));
        } else {
            // A mapping can be longer than its source: U+0130 takes two bytes and becomes three,
            // so the reserved size is only a first estimate.
            append_utf8(lowered, n, out);
        }
        // These stack arrays have no wiping allocator behind them, so they are cleared by hand in
        // each round; a plain memset could be optimised away.
        OPENSSL_cleanse(single, sizeof single);
        OPENSSL_cleanse(lowered, sizeof lowered);
    }
    return out;
}

}  // namespace zolvet::vault_core
