// The known-answer vectors written by make_vectors.py (Python's cryptography
// and argon2 packages), loaded once per test program.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "core/base64.h"
#include "core/json.h"
#include "core/secret_bytes.h"

namespace zolvet::vault_core::testing {

inline const Json& vectors() {
    static const Json v = [] {
        std::ifstream in(ZOLVET_VAULT_VECTORS, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return parse_strict(ss.str());
    }();
    return v;
}

inline SecretBytes key_from_b64(const Json& text) {
    std::string raw = *decode_base64(text.get<std::string>());
    return SecretBytes::from_text(raw);
}

inline std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

}  // namespace zolvet::vault_core::testing
