// Says why a text is not strict standard Base64 (RFC 4648 alphabet with "+"
// and "/", "=" padding required), for error answers that must carry the
// decoder's description.
#pragma once

#include <string>
#include <string_view>

namespace zolvet {

// The first fault found, e.g. "Invalid symbol 32, offset 3."; empty when the
// text is valid (decode_base64 accepts it).
std::string describe_base64_failure(std::string_view text);

}  // namespace zolvet
