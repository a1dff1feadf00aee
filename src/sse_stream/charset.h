// Decoding a response body by its Content-Type's charset, as browsers do:
// the label is looked up in the WHATWG Encoding Standard's table (an unknown
// label means UTF-8), a byte-order mark wins over the label and is removed,
// and malformed input becomes U+FFFD. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace zolvet::sse_stream {

// The `charset` parameter of a Content-Type value, unquoted; "" when absent.
std::string charset_parameter(std::string_view content_type);

// `body` as UTF-8 text, decoded by `label` (a charset label, "" for UTF-8).
std::string decode_text(std::string_view body, std::string_view label);

}  // namespace zolvet::sse_stream
