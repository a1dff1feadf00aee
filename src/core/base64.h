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

// The length of the text encoding `size` bytes.
constexpr std::size_t base64_encoded_size(std::size_t size, Base64Padding padding = Base64Padding::Required) {
    const std::size_t rest = size % 3;
    return size / 3 * 4 + (rest == 0 ? 0 : padding == Base64Padding::Required ? 4 : rest + 1);
}

// Encodes straight into `out`, which must hold base64_encoded_size(bytes)
// characters, and answers that length: for texts built in place (a frame
// around the encoded bytes) without a string of its own.
std::size_t encode_base64_to(std::string_view bytes, char* out, Base64Alphabet alphabet = Base64Alphabet::Standard,
                             Base64Padding padding = Base64Padding::Required);

// nullopt for any text that is not strictly valid in the given form.
std::optional<std::string> decode_base64(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                         Base64Padding padding = Base64Padding::Required);

// The most bytes `text` can decode to: room enough for decode_base64_into.
constexpr std::size_t base64_decoded_capacity(std::size_t text_size) { return text_size / 4 * 3 + 2; }

// Decodes straight into `out`, which must hold base64_decoded_capacity
// bytes of the text (std::length_error otherwise): the number of bytes
// written, or nullopt for any text that is not strictly valid in the given
// form (`out` may then hold part of it).
std::optional<std::size_t> decode_base64_into(std::string_view text, std::span<std::byte> out,
                                              Base64Alphabet alphabet = Base64Alphabet::Standard,
                                              Base64Padding padding = Base64Padding::Required);

}  // namespace zolvet
