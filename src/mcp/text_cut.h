// Cutting texts that agents send to a number of characters without ever
// splitting one: names in the activity ring, session client names and the
// names of allowed connections.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zolvet::mcp {

// The first `max_chars` code points of `text`. A byte that does not start a
// well-formed UTF-8 sequence counts as one character.
std::string cut_chars(std::string_view text, std::size_t max_chars);

}  // namespace zolvet::mcp
