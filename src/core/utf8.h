// UTF-8 repair for bytes that should be text but may not be (file contents,
// decoded percent escapes), and encoding one code point.
#pragma once

#include <string>
#include <string_view>

namespace zolvet {

// The bytes with every maximal invalid subsequence replaced by U+FFFD, as
// the WHATWG decoder does; valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// The same answer as utf8_lossy, for bytes the caller gives up: valid input
// is moved through without a copy, and only from the first invalid byte on
// is anything rewritten.
std::string utf8_lossy_moved(std::string&& bytes);

// The length of the longest prefix of `bytes` that is well-formed UTF-8:
// utf8_lossy keeps that much unchanged.
std::size_t utf8_valid_prefix(std::string_view bytes);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF; surrogates
// are the caller's to refuse).
void append_utf8(std::string& out, char32_t cp);

}  // namespace zolvet
