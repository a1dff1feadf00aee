// The JSON library's own lenient reading, with long strings read at memory
// speed, as by parse_strict.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace zolvet {

// Deeper nesting than this is refused: every writer and walker of a value
// (`to_compact` first) goes down it by recursion.
inline constexpr std::size_t kLenientMaxDepth = 1'000;

// For documents whose sender's reading is the lenient one (a database
// server's JSON cells, rows stored as a peer sent them): a member given
// twice keeps its first place and its last value, an integer beyond 64 bits
// is a floating-point value. Answers what the library's parser answers,
// nullopt where it finds no JSON and for nesting deeper than
// kLenientMaxDepth.
std::optional<Json> parse_lenient(std::string_view text);

}  // namespace zolvet
