// JSON string tokens read at memory speed, for texts whose strings run to
// megabytes (Base64 payloads): where a string ends, and its decoding in the
// pass that checks it. The checks and their order are the JSON reader's:
// control characters, escapes, surrogate pairs, UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet {

// One past the closing quote of the string starting at t[i] (a quote), or
// npos: the first quote after an even run of backslashes. Nothing between
// is checked.
std::size_t json_string_end(std::string_view t, std::size_t i);

// Decodes the string text at the start of `body`, up to its closing quote,
// onto `out`, which the caller has sized: decoding never makes a text
// longer. Answers where the closing quote is in `body`, or body.size() when
// there is none. Throws JsonParseError ("invalid string: ...") for what the
// JSON reader refuses.
std::size_t decode_json_string_body(std::string_view body, std::string& out);

}  // namespace zolvet
