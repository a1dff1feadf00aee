// Case mapping of UTF-8 texts: the full Unicode mapping (ICU, root locale)
// for method names and schema member names (bytes that are not UTF-8 map to
// U+FFFD), and ASCII-only case folding for protocol words.
#pragma once

#include <string>
#include <string_view>

namespace zolvet::schema_mock {

std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);

// Equality that folds only the ASCII letters A-Z onto a-z (header names,
// method names, number words).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace zolvet::schema_mock
