#include "vault/cloud/kick.h"

#include <exception>
#include <string>

#include "lib/app.h"
#include "sync/db/engine_notify.h"
#include "sync/db/sync_db.h"
#include "vault/cloud/gate.h"

namespace zolvet::vault_sync {

void kick_vault_sync(lib::App& app) noexcept {
    try {
        auto db = app.state<sync::SyncDb>();
        if (!db) return;
        std::string scope = with_sync_db_device_vault_scope(*db);
        sync::notify_scope_task(app, scope);
    } catch (const std::exception&) {
        // A wake-up is an optimisation: the sync loop finds the entries on
        // its next cycle anyway, so a failure here is not worth reporting.
    }
}

}  // namespace zolvet::vault_sync
