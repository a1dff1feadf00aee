// Key material of the optional account-database encryption: Argon2id costs
// and their calibration, the database key derived from a passphrase or a
// recovery phrase, and the keyparams sidecar beside the database that holds
// everything needed to re-derive and check the key (never the key itself).
// Stateless; callable from any thread. Failures throw zolvet::Error with the
// exact text the interface sees.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/secret_bytes.h"

namespace zolvet::sync {

struct KdfParams {
    std::uint32_t m_cost_kib = 0;
    std::uint32_t t_cost = 0;
    std::uint32_t p_cost = 0;
    bool operator==(const KdfParams&) const = default;
};

struct Sidecar {
    std::uint32_t version = 1;
    KdfParams kdf;
    std::string pass_salt;             // 32 hex digits
    std::string recovery_salt;         // 32 hex digits
    std::string wrapped_key_recovery;  // 64 hex digits: key XOR recovery KEK
    std::string key_check;             // 64 hex digits
};

inline constexpr std::size_t kDbKeyBytes = 32;

// sidecar_path, sidecar_exists and remove_sidecar live with the account paths
// (sync/paths.h): start-up and sign-out ask them too.
void write_sidecar(const std::filesystem::path& db_path, const Sidecar& sidecar);
// The exact bytes written: two-blank indentation, no final line feed.
std::string serialize_sidecar(const Sidecar& sidecar);
Sidecar parse_sidecar(std::string_view text);

// One trial derivation at memory cost m (1 pass, 1 lane): answers the
// elapsed whole milliseconds, or nullopt when the derivation failed.
using KdfTrial = std::function<std::optional<std::uint64_t>(std::uint32_t m_cost_kib)>;
KdfParams calibrate_kdf();
KdfParams calibrate_kdf_with(const KdfTrial& trial);

SecretBytes derive_db_key(std::span<const std::byte> secret, std::span<const std::byte> salt, const KdfParams& kdf);
std::string db_key_check(std::span<const std::byte> key);
// "x'<64 hex>'": SQLCipher's raw-key form (no derivation on its side).
SecretBytes db_key_literal(std::span<const std::byte> key);
std::string normalize_recovery_phrase(std::string_view text);
std::string new_db_salt();

struct KeyMaterial {
    std::string recovery_phrase;
    SecretBytes key;
    Sidecar sidecar;
};
// Salts, a fresh 12-word recovery phrase, the key from the passphrase and
// the recovery wrap. Writes nothing.
KeyMaterial create_key_material(std::string_view passphrase, const KdfParams& kdf);

// The database key for a passphrase or a recovery phrase, checked against
// the sidecar's key check.
SecretBytes unlock_db_key(const std::filesystem::path& db_path, std::string_view secret);

}  // namespace zolvet::sync
