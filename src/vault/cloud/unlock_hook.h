// Where an unlock hands over to vault sync: the work that follows a
// successful unlock. (Taking over a key block re-keyed on another device
// needs the vault's rows and lives with the vault: vault/master/adopt_keyblock.h.)
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/secret_bytes.h"
#include "sync/db/sqlite.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault_sync {

// Runs after an unlock, with the session's open data key (empty when the
// session holds none, and then it does nothing). Takes the account-database
// lock itself; never fails its caller.
void run_vault_unlock_hook(lib::App& app, std::span<const std::byte> data_key) noexcept;

}  // namespace zolvet::vault_sync
