// Strict standard Base64 for vault fields, with a plain-words description of
// why a text was refused (the core decoder only says that it was).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolvet::vault_core {

struct Base64Result {
    std::optional<std::string> bytes;  // set when the text is canonical standard Base64
    std::string fault;                 // otherwise what is wrong with it
};

Base64Result decode_vault_base64(std::string_view text);

}  // namespace zolvet::vault_core
