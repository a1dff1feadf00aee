#include "mcp/text_cut.h"

#include "core/white_space.h"

namespace zolvet::mcp {

std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(text, i, cp);
        i += len == 0 ? 1 : len;
    }
    return std::string(text.substr(0, i));
}

}  // namespace zolvet::mcp
