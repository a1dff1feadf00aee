// Waking the sync task of this device's vault scope after a vault change has
// committed. Takes the account-database lock itself: never call it while
// holding that lock.
#pragma once

namespace zolvet::lib {
class App;
}

namespace zolvet::vault_sync {

// Never fails and never reports: no database, a lock failure or no task for
// the scope all leave it doing nothing.
void kick_vault_sync(lib::App& app) noexcept;

}  // namespace zolvet::vault_sync
