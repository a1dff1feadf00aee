// The bodies of vault_settings_get / vault_settings_set and the patch check
// that runs before any blocking work. Neither needs an unlocked vault.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "vault/session/settings.h"
#include "vault/session/vault_state.h"

namespace zolvet::sync {
class SyncDb;
}

namespace zolvet::vault {

struct SettingsPatch {
    std::optional<std::string> sync_default;
    std::optional<bool> passkeys_enabled;
    std::optional<std::string> passkey_approval;
    std::optional<std::uint32_t> lock_timeout_minutes;
    std::optional<bool> lock_on_suspend;
    std::optional<bool> lock_on_screen_lock;
};

// Checks in a fixed order and throws the first failing key's message. A key
// present with null fails its type check; unknown keys are ignored.
SettingsPatch parse_settings_patch(const Json& patch);

// Notes activity, then reads this device's settings (defaults without a
// meta row; nothing is written).
Json read_vault_settings(VaultState& state, sync::SyncDb& db);

// Applies the patch to the scope's meta row (created when missing), rev + 1,
// queues the meta record when the row has a key block and the vault is
// unlocked, refreshes the snapshot, then moves the session's lock timeout and
// activity. Any failure leaves the stored settings and the session as they were.
Json write_vault_settings(VaultState& state, sync::SyncDb& db, const SettingsPatch& patch);

// The session's lock timeout for a minutes setting; 0 means none.
std::optional<std::chrono::nanoseconds> lock_timeout_of(std::uint32_t minutes);

}  // namespace zolvet::vault
