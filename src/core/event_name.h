// The names events may carry. Some names hold an id the interface chose (a
// stream id): a name with any other character is refused, so such an event
// is never delivered under a name its listener cannot have asked for.
#pragma once

#include <string_view>

namespace zolvet {

// True when `name` is valid UTF-8 made only of letters and
// digits (Unicode alphabetic or numeric characters), "-", "/", ":" and "_".
bool is_event_name(std::string_view name);

}  // namespace zolvet
