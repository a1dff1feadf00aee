// Full Unicode case mapping (ICU, root locale) of UTF-8 texts, for method
// names and schema member names. Bytes that are not UTF-8 map to U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace zolvet::schema_mock {

std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);

}  // namespace zolvet::schema_mock
