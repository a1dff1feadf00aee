// ASCII-only case folding, for protocol tokens (header names, media types,
// schemes) that must not change with the locale or with Unicode rules.
#pragma once

#include <string>
#include <string_view>

namespace zolvet {

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace zolvet
