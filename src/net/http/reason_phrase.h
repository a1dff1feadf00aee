// The standard reason phrases of HTTP status codes.
#pragma once

#include <optional>
#include <string_view>

namespace zolvet::http {

// "OK" for 200, "Not Found" for 404; "Unknown" for a code without one.
std::string_view reason_phrase(long status);

// The standard phrase; none for a code without one.
std::optional<std::string_view> standard_reason_phrase(long status);

}  // namespace zolvet::http
