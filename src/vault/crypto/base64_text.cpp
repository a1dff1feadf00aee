/*
 * Decodes through the core decoder and, only when that refuses, scans the text again to put the
 * reason into words.
 */
#include "vault/crypto/base64_text.h"

#include <fmt/format.h>

#include "core/base64.h"

namespace zolvet::vault_core {
namespace {

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Expects text the decoder has already refused, since the last line is reached by elimination. An
// inner '=' counts as an invalid symbol: "Q=Q=" reports offset 1.
std::string describe_fault(std::string_view text) {
    std::size_t pad_start = text.size();
    while (pad_start > 0 && text[pad_start - 1] == '=') --pad_start;
    for (std::size_t i = 0; i < pad_start; ++i) {
        if (!in_alphabet(text[i])) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x21 && c < 0x7F) return fmt::format("invalid symbol '{}' at offset {}", text[i], i);
            return fmt::format("invalid byte 0x{:02x} at offset {}", c, i);
        }
    }
    if (text.size() % 4 != 0) return fmt::format("invalid length {} (padding missing or wrong)", text.size());
    // "A===" has a valid length but three pad signs, so it stops here.
    if (text.size() - pad_start > 2) return "invalid padding";
    // "QR==" gets this far: R is 17, binary 010001, and its low four bits belong to no byte.
    return "invalid last symbol (non-zero trailing bits)";
}

}  // namespace

Base64Result decode_vault_base64(std::string_view text) {
    Base64Result r;
    r.bytes = decode_base64(text, Base64Alphabet::Standard, Base64Padding::Required);
    if (!r.bytes) r.fault = describe_fault(text);
    return r;
}

}  // namespace zolvet::vault_core
