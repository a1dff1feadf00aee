// The Unicode services the vault's secrets need, over ICU: Normalization
// Form C, the default full lower-case mapping applied one code point at a time
// (no context rules), and the White_Space property. Every intermediate buffer
// is a wiping one, since the texts are passphrases. Any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/wiping_allocator.h"

namespace zolvet::vault_core {

// Ill-formed UTF-8 is read with U+FFFD in place of each bad sequence.
SecretText nfc_normalize(std::string_view utf8);

// Each code point replaced by its full default lower-case mapping in
// isolation (U+03A3 always becomes U+03C3, U+0130 becomes "i" U+0307).
SecretText lower_each_code_point(std::string_view utf8);

bool is_white_space(char32_t c);

// Number of Unicode scalar values (ill-formed sequences count one each).
std::size_t count_code_points(std::string_view utf8);

// Decodes the code point at `pos` and advances `pos`; U+FFFD when ill-formed.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

}  // namespace zolvet::vault_core
