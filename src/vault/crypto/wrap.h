// Key wraps: the vault's data key sealed with AES-256-GCM under a key that
// Argon2id derives from one user secret (the master passphrase, the recovery
// phrase, or a stored secret), bound by associated data to its vault, its
// kind and, from block version 2 on, its key epoch. Also the key check that
// names a data key without revealing it, the one-time timing probe, and
// HMAC-SHA-256 for the re-key proof.
//
// Pure functions (the probe aside) callable from any thread. Derivations are
// slow: call them from the blocking pool, never from the interface's thread.
// Every normalised secret, derived key and intermediate key copy is wiped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/secret_bytes.h"
#include "core/wiping_allocator.h"
#include "vault/crypto/gcm.h"
#include "vault/crypto/kdf_error.h"
#include "vault/crypto/keyblock.h"

namespace zolvet::vault_core {

// What a stored or received wrap may demand of this machine (inclusive).
inline constexpr std::uint32_t kWrapMemoryMinKib = 8;
inline constexpr std::uint32_t kWrapMemoryMaxKib = 262144;
inline constexpr std::uint32_t kWrapTimeMin = 1;
inline constexpr std::uint32_t kWrapTimeMax = 24;
inline constexpr std::uint32_t kWrapLanesMin = 1;
inline constexpr std::uint32_t kWrapLanesMax = 16;
// Longest secret (UTF-8 bytes, before normalisation) that is ever derived from.
inline constexpr std::size_t kWrapSecretMaxBytes = 1024;

// v1: label1 0x1F vault 0x1F kind; v2+: label2 0x1F vault 0x1F kind 0x1F epoch.
std::string kek_wrap_aad(std::uint32_t wrap_version, std::string_view vault_id, std::string_view kind,
                         std::uint64_t epoch);

// "nfc": Unicode NFC, nothing else. "words": normalize_recovery_words.
// Any other norm: KdfError Unsupported "wrap normalization <norm> unsupported".
SecretText normalize_wrap_secret(std::string_view norm, std::string_view secret);

// Split at runs of White_Space, lower-case each code point by itself, join
// with single spaces.
SecretText normalize_recovery_words(std::string_view secret);

// True exactly for 12 white-space-separated words of the BIP-39 English list
// (expects text already normalised by normalize_recovery_words).
bool looks_like_recovery_words(std::string_view normalized);

// Argon2id v0x13, 32-byte output. KdfError Unsupported
// "argon2 params invalid: <detail>" / "argon2 derive failed: <detail>".
SecretBytes derive_kek(std::span<const std::byte> secret, std::span<const std::byte> salt, WrapCost cost);

// Argon2id with the optional secret key and associated data of RFC 9106
// (derive_kek passes neither); same errors.
SecretBytes argon2id_raw(std::span<const std::byte> password, std::span<const std::byte> salt,
                         std::span<const std::byte> secret, std::span<const std::byte> associated, WrapCost cost,
                         std::size_t output_length);

// Seals the 32-byte data key into a Wrap. norm is "words" for kind
// "recovery", else "nfc". The caller passes the version and epoch of the block
// that will hold the wrap and a fresh salt and nonce. Throws zolvet::Error:
//   "wrap secret exceeds 1024 bytes", "wrap cost out of range (m=.. t=.. p=..)",
//   "data key is <n> bytes, expected 32" (a wrap that could never open is
//   refused rather than written), the derivation's KdfError text,
//   "cipher init failed: <detail>", "wrap encryption failed".
Wrap seal_wrap(std::uint32_t wrap_version, std::uint64_t epoch, std::string_view vault_id, std::string_view kind,
               std::string_view secret, std::span<const std::byte> data_key, WrapCost cost,
               std::string_view created_at, std::span<const std::byte, kSaltSize> salt,
               std::span<const std::byte, kNonceSize> nonce);

// Opens a wrap held by a block of the given version, epoch and key check;
// returns the 32-byte data key or throws KdfError (BadPassphrase for a wrong
// secret or a wrap moved to another vault, kind or epoch).
SecretBytes open_wrap(std::string_view vault_id, std::string_view kind, std::uint32_t block_version,
                      std::uint64_t block_epoch, std::string_view block_key_check, const Wrap& wrap,
                      std::string_view secret);
// The same with the block's v, epoch and keyCheck taken from `block`.
SecretBytes open_wrap(std::string_view vault_id, std::string_view kind, const VaultKdf& block, const Wrap& wrap,
                      std::string_view secret);

// Base64 field of a wrap of exactly `expected_length` bytes; KdfError Corrupt
// "<field> not base64: <detail>" / "<field> is <n> bytes, expected <m>".
std::string decode_wrap_field(std::string_view text, std::string_view field_name, std::size_t expected_length);

// Base64 of SHA-256(check label 0x1F vault id 0x1F key): 44 characters.
std::string compute_key_check(std::string_view vault_id, std::span<const std::byte> data_key);

// Constant-time equality of two key checks (or any two texts).
bool key_checks_equal(std::string_view a, std::string_view b);

// Milliseconds of one derivation at 19456 KiB, 1 pass, 1 lane, measured once
// per process (concurrent first callers wait); at least 1, or 0 on failure.
std::uint32_t kdf_probe_ms();
// How many probe derivations this process ran (0 or 1).
std::uint32_t kdf_probe_derivations_for_test();

// HMAC-SHA-256 (RFC 2104); the key pads are wiped by the implementation.
std::array<std::byte, 32> hmac_sha256(std::span<const std::byte> key, std::span<const std::byte> message);

}  // namespace zolvet::vault_core
