// Unlocking the vault: opening this device's scope key with the master
// passphrase or the recovery words, strengthening the wrap that opened it
// when its costs are below the floor, and reloading the lock timeout from
// the settings. Also the secret check that never unlocks.
//
// The unlock holds the session lock throughout, but takes the
// account-database lock only for its reads and writes: every Argon2id
// derivation runs outside it, and what it derived is used only when the
// stored key block is still the one it read.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "sync/db/sync_db.h"
#include "vault/session/key_block_writer.h"
#include "vault/session/vault_state.h"
#include "vault/session/vault_status.h"

namespace zolvet::vault {

// A wrap below these costs is re-wrapped at an unlock that opened it.
inline constexpr std::uint32_t kWrapFloorMemoryKib = 65'536;
inline constexpr std::uint32_t kWrapFloorPasses = 3;

// Under the caller's session guard. An unlocked session skips to the
// settings refresh and tests no secret. Otherwise throws, in this order:
// the database-lock errors, the meta row's read error,
// "vault_needs_bootstrap", "vault_needs_upgrade" (meta version above 2,
// before any derivation), the key block's codes, "passphrase_required",
// "bad_passphrase"; on success the key is installed (generation + 1) and the
// lock timeout and last activity are set from the settings.
void unlock_vault_session(VaultSession& session, sync::SyncDb& db, std::optional<std::string_view> secret,
                          const KdfCalibration& calibrate = system_calibration());

// What the commands run: the session lock, the unlock, the post-unlock hook
// (given the open key), then the status.
using UnlockHook = std::function<void(std::span<const std::byte> data_key)>;
VaultStatus unlock_and_report(VaultState& state, sync::SyncDb& db, std::optional<std::string_view> secret,
                              const UnlockHook& hook, const KdfCalibration& calibrate = system_calibration());

// True when the secret opens this device's scope key (the key is wiped at
// once), false for any failure to open. Notes activity unless the state is
// poisoned. Throws the database-lock errors, the meta row's read error, and
// "vault_needs_bootstrap" without a meta row.
bool verify_vault_secret(VaultState& state, sync::SyncDb& db, std::string_view secret);

}  // namespace zolvet::vault
