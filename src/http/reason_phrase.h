// The standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace zolvet::http {

// "OK" for 200, "Not Found" for 404; "Unknown" for a code without one.
std::string_view reason_phrase(long status);

}  // namespace zolvet::http
