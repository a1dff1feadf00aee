// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), for readers that hand file content on as text.
#pragma once

#include <string_view>

#include "core/white_space.h"

namespace zolvet {

constexpr bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace zolvet
