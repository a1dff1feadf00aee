// Shared helpers of the re-key, passkey and merge tests: deterministic keys,
// re-key material, a fresh version-1 key block, and error capture.
#pragma once

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/secret_bytes.h"
#include "vault/crypto/rekey_epoch.h"
#include "vault/crypto/wrap.h"

namespace zolvet::vault_core::testing {

inline const Json& chain_vectors() {
    static const Json v = [] {
        std::ifstream in(ZOLVET_CHAIN_VECTORS, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return parse_strict(ss.str());
    }();
    return v;
}

inline std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.text();
    }
    return "<no error>";
}

// 32 bytes that differ per tag; never all zero.
inline SecretBytes test_key(unsigned char tag) {
    SecretBytes k(32);
    for (std::size_t i = 0; i < 32; ++i) k.data()[i] = std::byte(static_cast<unsigned char>(tag * 31 + i + 1));
    return k;
}

template <std::size_t N>
std::array<std::byte, N> test_bytes(unsigned char tag) {
    std::array<std::byte, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = std::byte(static_cast<unsigned char>(tag + 7 * i));
    return out;
}

inline RekeyMaterial test_material(unsigned char tag, std::string time = "2026-05-01T10:00:00Z") {
    RekeyMaterial m;
    m.rekey_time = std::move(time);
    m.key = test_key(tag);
    m.pass_wrap_salt = test_bytes<kSaltSize>(tag + 1);
    m.recovery_wrap_salt = test_bytes<kSaltSize>(tag + 2);
    m.pass_wrap_nonce = test_bytes<kNonceSize>(tag + 3);
    m.recovery_wrap_nonce = test_bytes<kNonceSize>(tag + 4);
    m.prev_key_nonce = test_bytes<kNonceSize>(tag + 5);
    return m;
}

// The cheapest costs that seal_wrap accepts: the tests are about the chain.
inline constexpr WrapCost kCheapCost{8, 1, 1};
inline constexpr std::string_view kRecoveryWords =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";

inline VaultKdf v1_block(std::string_view vault_id, std::span<const std::byte> key) {
    VaultKdf b;
    b.v = 1;
    b.key_check = compute_key_check(vault_id, key);
    b.epoch = 1;
    b.updated_at = "2026-01-01T00:00:00Z";
    return b;
}

}  // namespace zolvet::vault_core::testing
