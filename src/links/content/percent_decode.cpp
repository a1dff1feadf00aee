/*
 * Wraps the core byte decoder with two answers to invalid UTF-8: percent_decode_utf8 refuses it,
 * and percent_decode, built on that, returns the input.
 */
#include "links/content/percent_decode.h"

#include "core/percent_decode.h"
#include "core/utf8_check.h"
#include "core/white_space.h"

namespace zolvet::content_link {

std::string percent_decode_bytes(std::string_view text) { return zolvet::percent_decode_bytes(text); }

std::optional<std::string> percent_decode_utf8(std::string_view text) {
    std::string decoded = percent_decode_bytes(text);
    if (!is_valid_utf8(decoded)) return std::nullopt;
    return decoded;
}

std::string percent_decode(std::string_view text) {
    std::optional<std::string> decoded = percent_decode_utf8(text);
    // The fallback covers the whole text: "a%20%FF" comes back with its "%20" undecoded too.
    return decoded ? std::move(*decoded) : std::string(text);
}

}  // namespace zolvet::content_link
