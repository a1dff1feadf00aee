/*
 * Maps and compares the case of UTF-8 text: plain ASCII is changed byte by byte, while other text
 * passes through ICU's UTF-16 strings and back.
 */
#include "mock/schema/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zolvet::schema_mock {
namespace {

bool is_ascii(std::string_view text) {
    for (char c : text) {
        // Where char is signed, a byte such as 0xC3 is negative; without the cast it would pass as
        // ASCII.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string to_utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

std::string to_upper_full(std::string_view text) {
    // ASCII needs no tables, and method names are nearly always ASCII.
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    icu::UnicodeString u = from_utf8(text);
    // The root locale keeps the result independent of the user's language. The text may grow: "ß"
    // becomes "SS".
    u.toUpper(icu::Locale::getRoot());
    return to_utf8(u);
}

std::string to_lower_full(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString u = from_utf8(text);
    u.toLower(icu::Locale::getRoot());
    return to_utf8(u);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Folding maps one byte to one byte, so unequal sizes settle the answer, and the loop can
    // index `b` by the length of `a`.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace zolvet::schema_mock
