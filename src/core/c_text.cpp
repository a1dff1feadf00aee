/*
 * Searches the whole length of a text for a NUL byte and turns a find into an Error naming the
 * caller's `what`.
 */
#include "core/c_text.h"

#include "core/error.h"

namespace zolvet {

std::string nul_refusal(std::string_view what) {
    std::string out(what);
    out += " must not contain a NUL character";
    return out;
}

bool holds_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

void refuse_nul(std::string_view text, std::string_view what) {
    if (holds_nul(text)) throw Error(nul_refusal(what));
}

}  // namespace zolvet
