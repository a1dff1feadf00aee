// AES-256-GCM over OpenSSL EVP: one-shot seal and open with a 12-byte nonce
// and a 16-byte tag appended to the ciphertext. The shared primitive under
// every vault seal (payloads, key wraps, previous keys). Any thread.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/secret_bytes.h"

namespace zolvet::vault_core {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kTagSize = 16;

// The cipher could not be set up (bad key or nonce length, library failure);
// what() is OpenSSL's description.
class CipherInitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Encryption refused the input, or opening failed authentication.
class CipherError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ciphertext || tag (plaintext size + 16 bytes).
std::vector<std::byte> gcm_seal(std::span<const std::byte> key, std::span<const std::byte> nonce,
                                std::string_view aad, std::span<const std::byte> plaintext);

// The same into `out`, which must hold exactly plaintext size + 16 bytes:
// for large inputs sealed straight into their final buffer. `out` may begin
// at the plaintext itself (sealing in place).
void gcm_seal_into(std::span<const std::byte> key, std::span<const std::byte> nonce, std::string_view aad,
                   std::span<const std::byte> plaintext, std::span<std::byte> out);

// The plaintext, or CipherError when the tag does not verify (wrong key,
// nonce or AAD, altered bytes, input shorter than the tag).
SecretBytes gcm_open(std::span<const std::byte> key, std::span<const std::byte> nonce, std::string_view aad,
                     std::span<const std::byte> sealed);

inline std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

}  // namespace zolvet::vault_core
