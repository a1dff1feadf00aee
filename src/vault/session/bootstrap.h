// Setting up a vault: the prepare step checks the chosen passphrase, makes
// the vault id, the data key, the recovery words and the key block (two
// wraps, outside every lock) and parks them under a handle; the commit step
// writes the scope's meta row from the parked material. The commit neither
// unlocks the vault nor tells the interface. Both run on the blocking pool.
#pragma once

#include <optional>
#include <string_view>

#include "sync/db/sync_db.h"
#include "vault/session/key_block_writer.h"
#include "vault/master/recovery_kit.h"
#include "vault/session/vault_state.h"

namespace zolvet::vault {

// Throws, in this order: "vault state poisoned", the database-lock errors,
// "master_already_set", "vault_key_missing", "passphrase_weak",
// "passphrase_mismatch", "OS RNG failed: ...", "bip39 wordlist corrupt
// (...)", "vault_kdf_corrupt". Nothing is parked on failure.
RecoveryKit prepare_vault_bootstrap(VaultState& state, sync::SyncDb& db, std::string_view passphrase,
                                    std::string_view confirm, std::optional<std::string_view> account_email,
                                    const KdfCalibration& calibrate = system_calibration());

// Spends the handle first (also when the commit then fails). Throws the
// database-lock errors, "vault state poisoned", "handle_expired", the errors
// of the store step, "vault row vanished" or "vault_kdf_corrupt".
void commit_vault_bootstrap(VaultState& state, sync::SyncDb& db, std::string_view handle);

}  // namespace zolvet::vault
