// Text of a response body in the character set its Content-Type names, as
// the WHATWG Encoding Standard decodes it: a byte-order mark wins over the
// label, an unknown or missing label means UTF-8, and malformed input turns
// into U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolvet::http {

// The encoding's name ("UTF-8", "windows-1252", "Shift_JIS" ...) for a label,
// matched ignoring ASCII case and surrounding blanks; none when unknown.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The value of the charset parameter of a Content-Type value, unquoted;
// none when there is none.
std::optional<std::string> charset_parameter(std::string_view content_type);

// The body as UTF-8 text.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

}  // namespace zolvet::http
