// Strict Base64 (RFC 4648): the standard and the URL-safe alphabets, with or
// without padding. Decoding refuses white space, wrong padding, a wrong
// length and non-zero leftover bits, so every accepted text has one meaning.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolvet {

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding { Required, None };

std::string encode_base64(std::span<const std::byte> bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Required);
std::string encode_base64(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Required);

// nullopt for any text that is not strictly valid in the given form.
std::optional<std::string> decode_base64(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                         Base64Padding padding = Base64Padding::Required);

}  // namespace zolvet
