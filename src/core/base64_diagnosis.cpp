/*
 * Tries the decoder first and, when it refuses, runs ordered checks to name one fault: symbols,
 * the padding run, length, padding count, leftover bits. Later checks rely on the earlier ones
 * having passed.
 */
#include "core/base64_diagnosis.h"

#include <fmt/format.h>

#include "core/base64.h"

namespace zolvet {
namespace {

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Needs a symbol in_alphabet accepts; anything else would come out as 63.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : 63;
}

}  // namespace

std::string describe_base64_failure(std::string_view text) {
    if (decode_base64(text)) return {};
    // Symbols first: a stray byte is the most useful thing to point at.
    std::size_t first_pad = text.find('=');
    std::size_t data_end = first_pad == std::string_view::npos ? text.size() : first_pad;
    for (std::size_t i = 0; i < data_end; ++i) {
        if (!in_alphabet(text[i])) {
            return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[i])), i);
        }
    }
    // After the first '=' nothing else may follow: "QQ=A" reports symbol 65, offset 3.
    for (std::size_t i = data_end; i < text.size(); ++i) {
        if (text[i] != '=') {
            return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[i])), i);
        }
    }
    if (text.size() % 4 != 0) return "Invalid input length.";
    std::size_t pad = text.size() - data_end;
    // "QQ==" gives 2 + 2 and "QUI=" 3 + 1. Passing this also means data_end is at least 2, so
    // text[data_end - 1] exists.
    if (pad > 2 || (data_end % 4) + pad != 4) return "Invalid padding";
    // Only the last symbol's unused bits can be left.
    char last = text[data_end - 1];
    // In "QR==", R is 17 and 17 & 15 leaves 1, so offset 1 is reported.
    int unused_bits = data_end % 4 == 2 ? 4 : 2;
    if ((value_of(last) & ((1 << unused_bits) - 1)) != 0) {
        return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(last)),
                           data_end - 1);
    }
    return "Invalid input";
}

}  // namespace zolvet
