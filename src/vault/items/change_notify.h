// Telling the interface ("vault:changed" {id, op}) and the vault's sync task
// that an item changed. Call only after the write committed and both the
// VaultState and the account-database locks were released: the sync
// wake-up takes the database lock itself. Never fails.
#pragma once

#include <string_view>

#include "core/json.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault {

inline constexpr std::string_view kVaultChangedEvent = "vault:changed";

void notify_vault_changed(lib::App& app, std::string_view item_id, std::string_view op) noexcept;
// The same with the id as a ready JSON value.
void notify_vault_changed_value(lib::App& app, const Json& item_id, std::string_view op) noexcept;

}  // namespace zolvet::vault
