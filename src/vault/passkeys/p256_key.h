// P-256 private keys as exported passkeys carry them: a strict reader of the
// unencrypted PKCS#8 form (our own DER reader: a generic decoder would also
// take explicit curve parameters or a bare SEC1 key) and the writer of the
// two forms a passkey record stores. The curve arithmetic (scalar range,
// public point) is OpenSSL's. Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/secret_bytes.h"

namespace zolvet::vault {

inline constexpr std::size_t kP256Pkcs8Size = 138;
inline constexpr std::size_t kP256SpkiSize = 91;

struct P256Key {
    SecretBytes pkcs8;  // version 0, ECPrivateKey v1 with the public point, no curve parameters
    SecretBytes spki;   // SubjectPublicKeyInfo with the uncompressed point (not secret; wiped all the same)
};

// The key of `der` re-encoded, or nullopt when `der` is not exactly one
// unencrypted PKCS#8 P-256 key: id-ecPublicKey with the named curve, an
// ECPrivateKey v1 of 24-32 scalar bytes in 1..n-1, a curve (if named) of
// P-256 and a public key (if given) equal to the derived one. Every
// intermediate copy of the scalar is wiped.
std::optional<P256Key> reencode_p256_pkcs8(std::span<const std::byte> der);

}  // namespace zolvet::vault
