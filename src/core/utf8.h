// UTF-8 repair for bytes that should be text but may not be (file contents,
// decoded percent escapes).
#pragma once

#include <string>
#include <string_view>

namespace zolvet {

// The bytes with every maximal invalid subsequence replaced by U+FFFD, as
// the WHATWG decoder does; valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zolvet
