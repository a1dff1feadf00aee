/*
 * Finds the part before the "@" by walking whole code points, so multi-byte white space is trimmed
 * without splitting a character.
 */
#include "vault/master/email_local_part.h"

#include "vault/crypto/unicode.h"

namespace zolvet::vault {
namespace {

// White space inside the text stays: "a b " gives "a b". If all of it is white space, begin and
// end meet at text.size() and the result is empty.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!vault_core::is_white_space(vault_core::next_code_point(text, next))) break;
        begin = next;
    }
    std::size_t end = begin;  // end of the last code point that is not white space
    for (std::size_t pos = begin; pos < text.size();) {
        bool space = vault_core::is_white_space(vault_core::next_code_point(text, pos));
        if (!space) end = pos;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string> email_local_part(std::optional<std::string_view> email) {
    if (!email) return std::nullopt;
    std::string_view trimmed = trim_white_space(*email);
    std::size_t at = trimmed.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    // Trimmed a second time for input such as "ana @example.org", where a space precedes the "@".
    std::string_view local = trim_white_space(trimmed.substr(0, at));
    if (local.empty()) return std::nullopt;
    return std::string(local);
}

}  // namespace zolvet::vault
