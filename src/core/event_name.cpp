/*
 * Walks the name one code point at a time and refuses it at the first that does not decode or is
 * not allowed.
 */
#include "core/event_name.h"

#include <unicode/uchar.h>

#include "core/white_space.h"

namespace zolvet {
namespace {

// Takes in letter-like and other numbers besides decimal digits, so '½' passes as '7' does.
bool is_numeric(char32_t cp) {
    switch (u_charType(static_cast<UChar32>(cp))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
    }
}

}  // namespace

bool is_event_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(name, i, cp);
        // Zero means the bytes at i are not valid UTF-8.
        if (len == 0) return false;
        i += len;
        if (cp == '-' || cp == '/' || cp == ':' || cp == '_') continue;
        if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) || is_numeric(cp)) continue;
        return false;
    }
    return true;
}

}  // namespace zolvet
