// Percent-decoding of link texts: "%" and two hexadecimal digits (either
// case) become that byte; any other "%" stays, and "+" stays "+".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolvet::content_link {

// The decoded bytes, whatever they are.
std::string percent_decode_bytes(std::string_view text);

// The decoded text, or none when the bytes are not valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);

// The decoded text, or `text` unchanged when the decoded bytes are not
// valid UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace zolvet::content_link
