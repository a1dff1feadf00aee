// The write side of a scope's key block: building wraps at costs chosen by a
// timing run and proving that each opens, building a fresh version-1 block,
// and replacing a scope's block with a read-back check (and, in
// write_kdf_transaction, the queued meta record) in one transaction.
// Building is slow (Argon2id at 64 MiB): call it on the blocking pool,
// outside every lock. The database functions run inside the accessor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/db/crypto_key.h"
#include "sync/db/sqlite.h"
#include "vault/crypto/kdf_error.h"
#include "vault/crypto/keyblock.h"

namespace zolvet::vault {

// The timing run that picks a wrap's passes; tests inject a fixed answer.
using KdfCalibration = std::function<sync::KdfParams()>;
KdfCalibration system_calibration();

inline constexpr std::uint32_t kWrapMemoryKib = 65'536;
inline constexpr std::uint32_t kWrapPassesMin = 3;
inline constexpr std::uint32_t kWrapPassesMax = 20;

// Memory 65,536 KiB and one lane always; passes 3 when the timing run settled
// below 65,536 KiB, else its passes clamped to 3..20.
vault_core::WrapCost wrap_cost_from_calibration(const sync::KdfParams& calibrated);

// "wrap did not open" for a wrong secret, else the refusal's message.
std::string check_wrap_opened(const vault_core::KdfError& refusal);

// One wrap of the data key under the secret for `kind`, sealed for a block of
// `version` / `epoch` / `key_check` and proved to open to the same key.
// Throws "vault_kdf_corrupt" when it does not, "OS RNG failed: ..." or the
// sealing error.
vault_core::Wrap make_secret_wrap(std::string_view vault_id, std::string_view kind, std::string_view secret,
                                  std::span<const std::byte> data_key, std::string_view key_check,
                                  std::uint32_t version, std::uint64_t epoch,
                                  const KdfCalibration& calibrate = system_calibration());

// A version-1 block: key check, the caller's epoch, updatedAt now, and the
// wraps "pass" (the passphrase) then "recovery" (the words joined by single
// spaces). No partial block on failure.
vault_core::VaultKdf build_passphrase_wrap(std::string_view vault_id, std::span<const std::byte> data_key,
                                           std::string_view passphrase, const std::vector<std::string>& words,
                                           std::uint64_t epoch,
                                           const KdfCalibration& calibrate = system_calibration());
inline vault_core::VaultKdf build_fresh_kdf_block(std::string_view vault_id, std::span<const std::byte> data_key,
                                                  std::string_view passphrase, const std::vector<std::string>& words,
                                                  std::uint64_t epoch,
                                                  const KdfCalibration& calibrate = system_calibration()) {
    return build_passphrase_wrap(vault_id, data_key, passphrase, words, epoch, calibrate);
}

// Replaces the block of the scope's row (updated_at now, rev + 1) in one
// transaction. Throws "vault_locked" when the scope has no row.
void insert_vault_meta_with_kdf(sync::Connection& conn, std::string_view scope, const vault_core::VaultKdf& block);

// The stored block equals `block` as JSON (member order ignored). Throws
// "vault row vanished", "vault_kdf_corrupt", or the parser's text.
void verify_written_kdf(sync::Connection& conn, std::string_view scope, const vault_core::VaultKdf& block);

// In one transaction: replaces the block (updated_at now, rev + 1), reads it
// back, proves that `secret` (when given) opens it, and queues the meta
// record under the data key. A failed check throws "vault_kdf_corrupt"; any
// failure leaves row and outbox as they were. "vault_locked" without a row.
void write_kdf_transaction(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                           std::span<const std::byte> data_key, const vault_core::VaultKdf& block,
                           std::optional<std::string_view> secret);

}  // namespace zolvet::vault
