/*
 * Cuts a text by code points and returns an owned copy.
 */
#include "mcp/text_cut.h"

#include "core/white_space.h"

namespace zolvet::mcp {

std::string cut_chars(std::string_view text, std::size_t max_chars) {
    return std::string(first_code_points(text, max_chars));
}

}  // namespace zolvet::mcp
