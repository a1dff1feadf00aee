#include "sync/engine/vault_cycle.h"

#include "lib/app.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {

VaultCycleServices& vault_cycle_services(lib::App& app) {
    static VaultCycleServices nothing;
    // The managed state lives as long as the app; the reference is used
    // within one cycle.
    if (auto registered = app.state<VaultCycleServices>()) return *registered;
    return nothing;
}

Poisonable<std::optional<LastVaultSweep>>& last_vault_sweep() {
    static Poisonable<std::optional<LastVaultSweep>> record("last vault sweep lock poisoned");
    return record;
}

void set_vault_device_flag(Connection& conn, std::string_view scope, bool value) {
    conn.execute(
        "INSERT INTO vault_device (key, value) VALUES (?1, ?2)\n"
        "         ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        "passkey_records:" + std::string(scope), value ? "1" : "0");
}

}  // namespace zolvet::sync
