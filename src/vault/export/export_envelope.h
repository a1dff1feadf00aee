// The sealed export: the export document under AES-256-GCM with a key that
// Argon2id derives from an export password, wrapped in a JSON envelope
// {"format","version","kdf":{"algo","salt","mCostKib","tCost","pCost"},
// "nonce","ct"}. Sealing and opening keep no state and take no lock; any
// thread, typically the blocking pool (a derivation costs up to 256 MiB).
// Every refusal is an ExportError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/secret_bytes.h"
#include "core/wiping_allocator.h"
#include "sync/db/crypto_key.h"
#include "vault/export/export_error.h"

namespace zolvet::vault {

inline constexpr std::string_view kExportFormatName = "zolvet-vault-export";
inline constexpr std::size_t kExportPasswordMaxBytes = 1024;
inline constexpr std::size_t kExportPasswordMinChars = 8;

// The rules of a new export password: present and not empty, at most 1024
// bytes, at least 8 Unicode scalar values (in that order).
void check_export_password(std::optional<std::string_view> password);

// Argon2id (version 0x13), 32 bytes, no secret value and no associated data.
// "unsupported" for costs outside the bounds of RFC 9106 or a failed derivation.
SecretBytes derive_export_key(std::string_view password, std::span<const std::byte> salt,
                              const sync::KdfParams& cost);

// The envelope's text, with a fresh salt and nonce.
std::string seal_vault_export(std::string_view document, std::string_view password, const sync::KdfParams& cost);

// The export document sealed in `envelope`; not parsed. The first failed
// check decides the refusal.
WipedString vault_export_envelope(std::string_view envelope, std::string_view password);

}  // namespace zolvet::vault
