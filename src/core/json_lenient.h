// The JSON library's own lenient reading, with long strings read at memory
// speed, as by parse_strict.
#pragma once

#include <optional>
#include <string_view>

#include "core/json.h"

namespace zolvet {

// For documents whose sender's reading is the lenient one (a database
// server's JSON cells, rows stored as a peer sent them): a member given
// twice keeps its first place and its last value, nesting has no limit, an
// integer beyond 64 bits is a floating-point value. Answers what the
// library's parser answers, nullopt where it finds no JSON.
std::optional<Json> parse_lenient(std::string_view text);

}  // namespace zolvet
