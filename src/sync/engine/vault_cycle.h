// What a sync cycle of the vault scope asks of the vault: the push gate, the
// re-key push block, the staged incoming rows, deferred passkeys and the
// re-encryption sweep. The vault libraries sit above the engine, so they
// reach it through this one interface, registered as a managed state; until
// one is registered every step does nothing (the gate is clear, counts are
// 0, no sweep is planned).
//
// The cycle calls the Connection& members inside its own hold of the account
// database lock; the lib::App& members take whatever locks they need
// themselves and must not be called while the caller holds that lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/poison.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::sync {

class Connection;

struct VaultGate {
    enum class Kind { Clear, Held, Blocked };
    Kind kind = Kind::Clear;
    std::vector<std::string> held_ids;  // Held only: the items whose entries must wait
    bool meta_waits_for_rekey = false;  // Held only: one of them is the meta record, kept for a re-key to adopt
};

struct VaultSweepPlan {
    std::string scope_id;
    std::int64_t epoch = 0;
};

class VaultCycleServices {
public:
    virtual ~VaultCycleServices() = default;

    // Database steps; throw zolvet::Error with the database's text.
    virtual VaultGate sync_gate(Connection&) { return {}; }
    virtual void set_rekey_push_block(Connection&, std::string_view /*error_text*/) {}
    virtual void clear_rekey_push_block(Connection&) {}
    virtual std::int64_t count_vault_incoming(Connection&) { return 0; }

    // Steps that report no failure to the cycle.
    virtual void process_vault_incoming(lib::App&) {}
    virtual void move_deferred_passkeys(lib::App&) {}
    virtual std::optional<VaultSweepPlan> sweep_ready(lib::App&) { return std::nullopt; }
    // Queues the listed stale items for re-encryption; answers how many.
    // Throws zolvet::Error.
    virtual std::int64_t sweep_collect(lib::App&, std::string_view /*scope_id*/, const std::vector<Json>& /*rows*/) {
        return 0;
    }
    // Re-encrypts live local items; true when it changed anything.
    virtual bool sweep_item(lib::App&, std::string_view /*scope_id*/) { return false; }
};

// The registered services, or the do-nothing default.
VaultCycleServices& vault_cycle_services(lib::App& app);

// The last sweep that found no stale items, for the whole process.
struct LastVaultSweep {
    std::string scope_id;
    std::int64_t epoch = 0;
    std::int64_t finished_at_s = 0;
};
Poisonable<std::optional<LastVaultSweep>>& last_vault_sweep();

// Stores whether the service keeps passkey records for the scope ("1"/"0"
// under "passkey_records:<scope>" in vault_device).
void set_vault_device_flag(Connection& conn, std::string_view scope, bool value);

}  // namespace zolvet::sync
