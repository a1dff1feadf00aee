// Percent-decoding: "%" and two hexadecimal digits (either case) become that
// byte; any other "%" stays, and "+" stays "+". The result is bytes: callers
// decide what invalid UTF-8 means for them.
#pragma once

#include <string>
#include <string_view>

namespace zolvet {

std::string percent_decode_bytes(std::string_view text);

}  // namespace zolvet
