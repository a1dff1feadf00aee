// The vault settings of one scope, kept in its vault_meta row: five columns
// and three members of the JSON text settings_extra. Their defaults, the
// conversions from and into a row, the view the interface receives, and the
// three settings that sync. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "vault/session/rows.h"

namespace zolvet::vault {

struct VaultSettings {
    std::string sync_default = "on";
    bool bridge_enabled = false;
    std::optional<std::string> bridge_token_hash;
    bool passkeys_enabled = true;
    std::string passkey_approval = "app";
    std::uint32_t lock_timeout_minutes = 60;  // 0 = never
    bool lock_on_suspend = true;
    bool lock_on_screen_lock = true;
};

inline constexpr std::uint32_t kMaxLockTimeoutMinutes = 1440;

VaultSettings default_vault_settings();

// Never fails: stored settings that do not read fall back to the defaults.
VaultSettings settings_from_meta_row(const VaultMetaRow& row);

// Writes the five columns and the three settings_extra members (kept in
// place when present, appended otherwise; every other member kept as is).
// settings_extra that is not a JSON object starts over from {}.
void settings_into_meta_row(VaultMetaRow& row, const VaultSettings& settings);

// {syncDefault, passkeysEnabled, passkeyApproval, lockTimeoutMinutes,
// lockOnSuspend, lockOnScreenLock}; passkeyApproval is "browser" only for
// exactly "browser", else "app".
Json serialize_vault_settings(const VaultSettings& settings);

// {syncDefault, passkeysEnabled, passkeyApproval}, copied unchanged.
Json syncable_settings(const VaultSettings& settings);

}  // namespace zolvet::vault
